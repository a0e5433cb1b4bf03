package shop;

import java.util.List;

public class Cart extends Base implements Priced {
    private List<Item> items;

    public Cart() {}

    public int total(int tax) { return sum(tax); }

    enum Kind { A, B; void label() {} }

    interface Visitor { void visit(Cart c); }
}

@interface Audit { String value(); }

record Point(int x, int y) {}
