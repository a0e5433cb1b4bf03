using System;
namespace Shop.Core {
  public partial class Order : Entity, IOrder {
    private int count;
    public string Name { get; set; }
    public string Name { get; set; }
    public void Submit(int n) { Save(); }
    partial class Line {}
  }
  interface IOrder { void Submit(int n); }
}
