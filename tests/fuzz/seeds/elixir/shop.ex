defmodule Shop.Cart do
  use GenServer
  alias Shop.{Item, Price}
  import Enum, only: [map: 2]
  require Logger

  def add(cart, item) when is_map(item) do
    total(cart)
    total(cart)
    Shop.Price.compute(item) |> Enum.map(fn x -> format(x) end)
    if item, do: add(cart, item)
    Logger.info("added")
  end

  def total(cart), do: cart

  defp format(x \\ 0) do
    x
  end

  defimpl String.Chars, for: Shop.Cart do
    def to_string(cart), do: "cart"
  end
end

def loose(a) do
  Shop.Cart.total(a)
end
