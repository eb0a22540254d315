/*
 * Keeps one staging map per thread, reached through an atomically published table of pointers.
 * slot() reads the current table and takes the lock only when its index is past the end; grow()
 * then publishes a longer copy. clear() and empty() walk slots_ without that lock, so they must
 * not overlap a growing slot() call.
 */
#include "lorix/matrix/pending_blocks.hpp"

#include <complex>

namespace lorix {

template <typename T>
PendingStaging<T>::PendingStaging(int nslots) {
  grow(nslots < 0 ? 0 : nslots);
}

template <typename T>
PendingStaging<T>::PendingStaging(PendingStaging&& other) noexcept
    : slots_(std::move(other.slots_)), tables_(std::move(other.tables_)) {
  // Leaves other without a table: its size() is 0 and a later slot() call starts afresh.
  current_.store(other.current_.exchange(nullptr));
  other.slots_.clear();
  other.tables_.clear();
}

template <typename T>
PendingStaging<T>& PendingStaging<T>::operator=(PendingStaging&& other) noexcept {
  if (this != &other) {
    slots_ = std::move(other.slots_);
    tables_ = std::move(other.tables_);
    current_.store(other.current_.exchange(nullptr));
    other.slots_.clear();
    other.tables_.clear();
  }
  return *this;
}

template <typename T>
PendingStaging<T>::~PendingStaging() = default;

template <typename T>
void PendingStaging<T>::grow(int n) {
  Table* cur = current_.load(std::memory_order_acquire);
  const int have = cur ? static_cast<int>(cur->size()) : 0;
  // Another thread may have grown the table since slot() tested it. A null table is replaced even
  // for n = 0.
  if (cur != nullptr && n <= have) return;
  auto table = std::make_unique<Table>(cur ? *cur : Table{});
  for (int i = have; i < n; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    table->push_back(slots_.back().get());
  }
  tables_.push_back(std::move(table));
  // Release pairs with the acquire loads: a reader that sees the new table also sees its filled
  // entries.
  current_.store(tables_.back().get(), std::memory_order_release);
}

template <typename T>
typename PendingStaging<T>::Slot& PendingStaging<T>::slot(int t) {
  Table* cur = current_.load(std::memory_order_acquire);
  if (cur == nullptr || t >= static_cast<int>(cur->size())) {
#pragma omp critical
    // With 2 slots, slot(4) asks for 5 and adds slots 2, 3 and 4.
    grow(t + 1);
    cur = current_.load(std::memory_order_acquire);
  }
  return *(*cur)[static_cast<std::size_t>(t)];
}

template <typename T>
int PendingStaging<T>::size() const {
  const Table* cur = current_.load(std::memory_order_acquire);
  return cur ? static_cast<int>(cur->size()) : 0;
}

template <typename T>
typename PendingStaging<T>::Slot& PendingStaging<T>::operator[](int i) {
  // Never grows: needs a published table and 0 <= i < size().
  return *(*current_.load(std::memory_order_acquire))[static_cast<std::size_t>(i)];
}

template <typename T>
const typename PendingStaging<T>::Slot& PendingStaging<T>::operator[](int i) const {
  return *(*current_.load(std::memory_order_acquire))[static_cast<std::size_t>(i)];
}

template <typename T>
void PendingStaging<T>::clear() {
  for (auto& s : slots_) s->clear();
}

template <typename T>
bool PendingStaging<T>::empty() const {
  for (const auto& s : slots_)
    if (!s->empty()) return false;
  return true;
}

template class PendingStaging<double>;
template class PendingStaging<std::complex<double>>;

}  // namespace lorix
