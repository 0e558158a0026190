// Room for more elements at the end of a vector, grown the way push_back
// grows it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessarine {

// Makes room for `more` elements past `v`'s size. std::vector::reserve gives
// exactly what it is asked for, so asking for a few more elements at a time
// (one insert after another) would copy the whole vector every time; this
// at least doubles the capacity whenever it must grow, so each element is
// copied a bounded number of times however the elements arrive.
template <typename T, typename Allocator>
void reserve_more(std::vector<T, Allocator>& v, std::size_t more) {
  const std::size_t needed = v.size() + more;
  if (needed <= v.capacity()) return;
  v.reserve(std::max(needed, 2 * v.capacity()));
}

}  // namespace tessarine
