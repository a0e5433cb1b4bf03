#pragma once
// The object type of our Json values: the keys in insertion order, in one vector
// of pairs whose keys are movable. nlohmann's own ordered map keeps its keys
// const, so every time an object grows past its capacity, or loses a key, each
// value already in it is deep-copied instead of moved; records are built by
// adding key after key, so that copy was a large part of every stage.
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// A namespace of its own: argument-dependent lookup on Json looks in here, so
// nothing else may live in it.
namespace kelvora::json_object {

// Same interface as nlohmann::ordered_map; lookups scan, as records hold few keys.
template <class Key, class T, class IgnoredLess = std::less<Key>, class IgnoredAllocator = void>
struct OrderedMap : std::vector<std::pair<Key, T>> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<Key, T>>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  OrderedMap() noexcept = default;
  template <class Alloc>
  explicit OrderedMap(const Alloc&) noexcept {}
  template <class It>
  OrderedMap(It first, It last) : Container{first, last} {}
  OrderedMap(std::initializer_list<value_type> init) : Container{init} {}

  template <class K>
  iterator find(const K& key) {
    auto it = this->begin();
    if constexpr (std::is_convertible_v<const K&, std::string_view>) {
      // Lengths and first bytes settle most keys without a call to memcmp; a C
      // string would be measured again at every key.
      const std::string_view wanted(key);
      const std::size_t size = wanted.size();
      for (const auto end = this->end(); it != end; ++it) {
        const std::string_view name(it->first);
        if (name.size() == size && (size == 0 || (name[0] == wanted[0] && name == wanted))) break;
      }
    } else {
      for (const auto end = this->end(); it != end; ++it)
        if (it->first == key) break;
    }
    return it;
  }
  template <class K>
  const_iterator find(const K& key) const {
    return const_cast<OrderedMap*>(this)->find(key);
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    auto it = find(key);
    if (it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::move(value));
    return {std::prev(this->end()), true};
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    return const_cast<OrderedMap*>(this)->at(key);
  }

  template <class K, std::enable_if_t<!std::is_convertible_v<K, const_iterator>, int> = 0>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }

  template <class K>
  size_type count(const K& key) const {
    return find(key) == this->end() ? 0 : 1;
  }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(std::move(value.first), std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    auto it = find(value.first);
    if (it != this->end()) return {it, false};
    Container::push_back(value);
    return {std::prev(this->end()), true};
  }
  template <class InputIt, class = std::enable_if_t<std::is_convertible_v<
                               typename std::iterator_traits<InputIt>::iterator_category, std::input_iterator_tag>>>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }
};

}  // namespace kelvora::json_object
