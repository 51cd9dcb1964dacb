package customer.devstack;
public final class MongoServerMain { public static void main(String[] a) {} }
