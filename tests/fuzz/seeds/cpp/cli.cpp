/*
 * A short C++/CLI sample with an assembly attribute, a ref class, handles and an interface.
 */
[assembly: AssemblyTitle(
    "demo")];
using namespace System;

public ref class Widget : public Base {
public:
  Widget(String^ name) { label_ = gcnew String(name); }
  void Add(List<int>^ items, int% count) { items->Add(count); }
private:
  String^ label_;
};

interface class IRun { void Run(); };
