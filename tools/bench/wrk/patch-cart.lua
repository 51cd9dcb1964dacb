-- PATCH /cart?id=<tariff> (the URL given to wrk carries the id). The cart is a set, so the
-- same tariff again leaves it as it was and the document does not grow.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "report.lua")
wrk.method = "PATCH"
