// ranks: 1 3
// The message of an agreed memory failure says which call ran out and on
// which rank, the same text on every rank: a bare allocation failure, one
// whose message says what it was reserving, one agreed before (which keeps
// its rank), under nested call names; other kinds keep their message. A
// failure that leaves a call unagreed is named the same way, by the rank in
// MPI_COMM_WORLD, and an agreed one is not named again.
#include <gtest/gtest.h>
#include <mpi.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "lorix/graph/mpi_env.hpp"

namespace {

using lorix::CallName;
using lorix::ErrorKind;

struct World {
  int rank = 0;
  int size = 1;
  World() {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
  }
  // The rank that fails alone: rank 1 where there is one, so that the
  // failing rank is not the lowest of the communicator.
  int failing() const { return size > 1 ? 1 : 0; }
};

// What every rank raises when `failing` passes (kind, message) and the
// others pass nothing: "MemoryError: <text>" for a std::bad_alloc.
std::string agreed(int failing, ErrorKind kind, const std::string& message) {
  const World w;
  try {
    lorix::agree_on_error(MPI_COMM_WORLD, w.size, w.rank == failing ? kind : ErrorKind::None,
                          w.rank == failing ? message : std::string());
  } catch (const std::bad_alloc& e) {
    return std::string("MemoryError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no error";
}

TEST(ErrorAgreement, BareMemoryFailureNamesTheCallAndTheRank) {
  const World w;
  const std::string r = std::to_string(w.failing());
  const CallName call("assemble");
  EXPECT_EQ(agreed(w.failing(), ErrorKind::Memory, "std::bad_alloc"),
            "MemoryError: assemble: out of memory on rank " + r);
  // A failure noted with no message (memory short even for the copy).
  EXPECT_EQ(agreed(w.failing(), ErrorKind::Memory, ""), "MemoryError: assemble: out of memory on rank " + r);
}

TEST(ErrorAgreement, MemoryMessageKeepsItsTextAndGainsTheRank) {
  const World w;
  const std::string r = std::to_string(w.failing());
  const CallName call("mult_dense");
  // The message starts with the call's name: kept as it is.
  EXPECT_EQ(agreed(w.failing(), ErrorKind::Memory, "mult_dense: out of memory for 2 thread buffers of 7 scalars"),
            "MemoryError: mult_dense: out of memory for 2 thread buffers of 7 scalars (rank " + r + ")");
  // It does not: the call's name goes first.
  EXPECT_EQ(agreed(w.failing(), ErrorKind::Memory, "out of memory reserving a value page of 32 MiB"),
            "MemoryError: mult_dense: out of memory reserving a value page of 32 MiB (rank " + r + ")");
  // A name that only begins like the call's is another name.
  EXPECT_EQ(agreed(w.failing(), ErrorKind::Memory, "mult_dense_adjoint: out of memory"),
            "MemoryError: mult_dense: mult_dense_adjoint: out of memory (rank " + r + ")");
}

TEST(ErrorAgreement, FailureAgreedBeforeKeepsItsRank) {
  // Every rank raised "... on rank 1" and agrees on it again: the lowest
  // failing rank is now rank 0, and the text stays the one of the rank that
  // ran out.
  const World w;
  const std::pair<const char*, std::string> cases[] = {
      {"ImageContainer.assemble", "ImageContainer.assemble: out of memory on rank 1"},
      {"ImageContainer", "ImageContainer: 9 lattice images need 12 memory mappings on rank 1, and ..."},
  };
  for (const auto& [name, text] : cases) {
    const CallName call(name);
    std::string raised;
    try {
      lorix::agree_on_error(MPI_COMM_WORLD, w.size, ErrorKind::Memory, text);
    } catch (const std::bad_alloc& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, text);
  }
}

TEST(ErrorAgreement, LowestFailingRankIsReported) {
  const World w;
  if (w.size < 3) GTEST_SKIP() << "needs two failing ranks above rank 0";
  const CallName call("spmm");
  std::string raised;
  try {
    lorix::agree_on_error(MPI_COMM_WORLD, w.size, w.rank > 0 ? ErrorKind::Memory : ErrorKind::None,
                          w.rank == 2 ? "out of memory reserving a value page of 64 MiB" : "std::bad_alloc");
  } catch (const std::bad_alloc& e) {
    raised = e.what();
  }
  EXPECT_EQ(raised, "spmm: out of memory on rank 1");
}

TEST(ErrorAgreement, NestedCallsKeepTheOuterName) {
  const World w;
  const std::string r = std::to_string(w.failing());
  EXPECT_EQ(CallName::current(), nullptr);
  {
    const CallName outer("insert_submatrix");
    {
      const CallName inner("assemble");
      EXPECT_STREQ(CallName::current(), "insert_submatrix");
      EXPECT_EQ(agreed(w.failing(), ErrorKind::Memory, "std::bad_alloc"),
                "MemoryError: insert_submatrix: out of memory on rank " + r);
    }
    // The inner scope's end leaves the outer name in place.
    EXPECT_STREQ(CallName::current(), "insert_submatrix");
  }
  EXPECT_EQ(CallName::current(), nullptr);
  {
    const CallName next("transpose");
    EXPECT_STREQ(CallName::current(), "transpose");
  }
}

TEST(ErrorAgreement, NameIsPerThread) {
  const CallName call("spmf");
  const char* seen = "unset";
  std::thread([&] { seen = CallName::current(); }).join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_STREQ(CallName::current(), "spmf");
}

TEST(ErrorAgreement, WithoutACallNameTheRankIsStillSaid) {
  const World w;
  const std::string r = std::to_string(w.failing());
  EXPECT_EQ(agreed(w.failing(), ErrorKind::Memory, "std::bad_alloc"), "MemoryError: out of memory on rank " + r);
  EXPECT_EQ(agreed(w.failing(), ErrorKind::Memory, "out of memory reserving a value page of 32 MiB"),
            "MemoryError: out of memory reserving a value page of 32 MiB (rank " + r + ")");
}

TEST(ErrorAgreement, OtherKindsKeepTheirMessage) {
  const World w;
  const CallName call("assemble");
  EXPECT_EQ(agreed(w.failing(), ErrorKind::Runtime, "std::bad_alloc"), "other: std::bad_alloc");
  EXPECT_EQ(agreed(w.failing(), ErrorKind::InvalidArgument, "bad block"), "other: bad block");
}

TEST(ErrorAgreement, OneProcessPathSaysTheRankInTheWorld) {
  // A serial step (null communicator) of rank r of a larger job.
  const World w;
  const CallName call("construct_serial");
  std::string raised;
  try {
    lorix::agree_on_error(MPI_COMM_NULL, 1, ErrorKind::Memory, "std::bad_alloc");
  } catch (const std::bad_alloc& e) {
    raised = e.what();
  }
  EXPECT_EQ(raised, "construct_serial: out of memory on rank " + std::to_string(w.rank));
}

// What a call raises when `fail` throws in it and nothing agrees on it:
// the failure as rethrow_located_memory_failure leaves it.
template <typename F>
std::string unagreed(F&& fail) {
  try {
    try {
      fail();
    } catch (const std::bad_alloc&) {
      lorix::rethrow_located_memory_failure();
    }
  } catch (const std::bad_alloc& e) {
    return e.what();
  }
  return "no error";
}

TEST(ErrorAgreement, UnagreedFailureIsNamedByTheRankInTheWorld) {
  const World w;
  const std::string r = std::to_string(w.rank);
  const CallName call("duplicate");
  EXPECT_EQ(unagreed([] { throw std::bad_alloc(); }), "duplicate: out of memory on rank " + r);
  EXPECT_EQ(unagreed([] { throw lorix::memory_error("out of memory reserving a value page of 32 MiB"); }),
            "duplicate: out of memory reserving a value page of 32 MiB (rank " + r + ")");
  // One that names the call and a rank already keeps its text.
  EXPECT_EQ(unagreed([] { throw lorix::memory_error("duplicate: out of memory on rank 7"); }),
            "duplicate: out of memory on rank 7");
}

TEST(ErrorAgreement, AgreedFailureIsNotNamedAgain) {
  // An agreed text is the same on every rank, also where it names nothing
  // (the failing rank had no room to name it): naming it again by each
  // rank's own number would make the texts differ.
  const World w;
  const CallName call("transpose");
  EXPECT_EQ(unagreed([] { throw lorix::agreed_memory_error("std::bad_alloc"); }), "std::bad_alloc");
  bool agreed_type = false;
  std::string raised;
  try {
    lorix::agree_on_error(MPI_COMM_WORLD, w.size, w.rank == w.failing() ? ErrorKind::Memory : ErrorKind::None,
                          "std::bad_alloc");
  } catch (const lorix::agreed_memory_error& e) {
    agreed_type = true;
    raised = unagreed([&] { throw e; });
  } catch (const std::bad_alloc&) {
  }
  EXPECT_TRUE(agreed_type);
  EXPECT_EQ(raised, "transpose: out of memory on rank " + std::to_string(w.failing()));
}

TEST(ErrorAgreement, LongMessageTravelsWhole) {
  // Longer than the pieces the text is broadcast in.
  const World w;
  const CallName call("filter_blocks");
  const std::string text = "filter_blocks: " + std::string(5000, 'x');
  EXPECT_EQ(agreed(w.failing(), ErrorKind::Memory, text), "MemoryError: " + text + " (rank " +
                                                               std::to_string(w.failing()) + ")");
}

}  // namespace
