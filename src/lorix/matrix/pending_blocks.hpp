#pragma once
// Staging of blocks that belong to other processes, one slot per OpenMP
// thread, until the next assemble.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace lorix {

// A block staged for another process; values column-major.
template <typename T>
struct PendingBlock {
  std::int32_t row = 0;
  std::int32_t col = 0;
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  std::int32_t mode = 0;
  std::vector<T> data;
};

// Header of the record in which assemble sends one block: five int32 fields,
// followed without padding by rows x cols values.
struct BlockMessage {
  std::int32_t row;
  std::int32_t col;
  std::int32_t rows;
  std::int32_t cols;
  std::int32_t mode;
};
constexpr std::size_t kBlockMessageHeader = 5 * sizeof(std::int32_t);
static_assert(sizeof(BlockMessage) == kBlockMessageHeader, "BlockMessage must have no padding");

// Per-thread slots. A slot never moves once made: slots are allocated one by
// one and reached through a table that is replaced (never modified) when a
// thread past its end arrives, inside the process-wide critical section.
// Threads whose slot already exists read the table without a lock.
template <typename T>
class PendingStaging {
 public:
  // owner rank -> (global row, global column) -> block
  using Slot = std::map<int, std::map<std::pair<int, int>, PendingBlock<T>>>;

  explicit PendingStaging(int nslots = 0);
  PendingStaging(PendingStaging&& other) noexcept;
  PendingStaging& operator=(PendingStaging&& other) noexcept;
  PendingStaging(const PendingStaging&) = delete;
  PendingStaging& operator=(const PendingStaging&) = delete;
  ~PendingStaging();

  // Slot of thread t, made (with every slot below it) when missing. Safe to
  // call from several threads of one parallel region at once, each with its
  // own t.
  Slot& slot(int t);

  // Number of slots; slots are numbered 0 to size() - 1.
  int size() const;
  Slot& operator[](int i);
  const Slot& operator[](int i) const;

  // Empties every slot; the slots stay.
  void clear();
  bool empty() const;

 private:
  using Table = std::vector<Slot*>;
  void grow(int n);

  std::vector<std::unique_ptr<Slot>> slots_;
  // Every table ever published stays alive until destruction, so a thread
  // that loaded an older table still reads valid slot pointers.
  std::vector<std::unique_ptr<Table>> tables_;
  std::atomic<Table*> current_{nullptr};
};

}  // namespace lorix
