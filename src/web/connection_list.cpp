#include <algorithm>
#include <vector>

#include "web/connection.h"

namespace tarnwick::web {

// A scan of the thread's connections: this runs only when the server is out of room, and a mark
// per request is all the ordering costs while it is not.
std::size_t ConnectionList::CloseLongestIdle(std::size_t count) {
  std::vector<Member*> idle;
  for (Member* member = head_; member != nullptr; member = member->next_) {
    if (member->idle_since_ != 0) idle.push_back(member);
  }
  count = std::min(count, idle.size());
  auto earlier = [](const Member* a, const Member* b) { return a->idle_since_ < b->idle_since_; };
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(count), idle.end(),
                    earlier);
  for (std::size_t i = 0; i < count; ++i) {
    idle[i]->idle_since_ = 0;  // chosen once, even if its close takes a turn of the loop
    idle[i]->MakeRoom();
  }
  return count;
}

}  // namespace tarnwick::web
