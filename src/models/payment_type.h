#pragma once

#include <string>

namespace customer::models {

// A payment method of the payment gateway, as the API names it ("bankCard", "qiwi" ...). The
// methods this service offers, with what each needs and which gateway method opens it, are
// the table of domain/payment/payment_methods.h.
using PaymentType = std::string;

}  // namespace customer::models
