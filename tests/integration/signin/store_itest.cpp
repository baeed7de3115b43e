// The shared record in a real Secret Service (the sandbox's gnome-keyring), and the error
// paths with no Secret Service on the bus.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "itest_support.hpp"
#include "shared_signin/lock.hpp"
#include "shared_signin/store.hpp"
#include "test_env.hpp"

namespace {

using namespace std::chrono_literals;
using signin_itest::SecretTool;

// The tests splice this text unescaped into JSON strings, so it must hold no quote or backslash.
// Its punctuation has to come back from the store unchanged.
const std::string token = "AZaz09+-./=_~tok";

// The keyring outlives a test, so the item is cleared both before and after one. m_tool is a
// second client of the same keyring: what m_store writes is checked through it, and the other way
// round.
class SecretStore : public testing::Test {
 protected:
  void SetUp() override {
    // The sandbox check comes before the first call that touches the keyring, because clearing
    // acts on real stored data.
    signin_itest::require_sandbox();
    m_tool.clear();
  }
  void TearDown() override { m_tool.clear(); }

  test_support::TempDir m_tmp;
  // Initialised from m_tmp, so it must stay declared after it: members are built in declaration
  // order.
  signin::SharedSigninStore m_store = signin::make_signin_store(m_tmp.path());
  SecretTool m_tool;
};

TEST_F(SecretStore, IdsAreTheSharedPair) {
  const auto ids = signin::secret_store_ids();
  EXPECT_EQ(ids.service, signin::settings::secret_service);
  EXPECT_EQ(ids.user, "shared");
  EXPECT_EQ(m_store.lock_timeout, std::chrono::seconds(3));
}

TEST_F(SecretStore, StoreLoadForget) {
  // The result has two layers: the outer one says whether the store could be asked, the inner one
  // whether it held a record. An empty keyring is a success with nothing inside.
  auto loaded = signin::load_shared_record(m_store);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->has_value()) << "nothing stored yet";

  const auto record = signin::new_shared_record("user-1", token);
  ASSERT_TRUE(record);
  const auto json = signin::shared_record_to_json(*record);
  ASSERT_TRUE(signin::store_shared_secret(m_store, json));
  EXPECT_EQ(m_tool.lookup(), json) << "another client reads the same item";

  loaded = signin::load_shared_record(m_store);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->user_id, "user-1");
  EXPECT_EQ((*loaded)->refresh_token, token);
  // The time is compared with the record's own value, since new_shared_record is given none and
  // fills it in itself.
  EXPECT_EQ((*loaded)->updated_at, record->updated_at);

  // A second store replaces the secret; it never adds an item.
  const auto newer = signin::shared_record_to_json(signin::SharedRecord{1, "user-2", token, 5});
  ASSERT_TRUE(signin::store_shared_secret(m_store, newer));
  // Loading alone could not tell a replaced item from a second one beside it, so the other client
  // counts.
  EXPECT_EQ(m_tool.count(), 1);
  loaded = signin::load_shared_record(m_store);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->user_id, "user-2");

  ASSERT_TRUE(signin::forget_shared_secret(m_store));
  EXPECT_EQ(m_tool.count(), 0);
  loaded = signin::load_shared_record(m_store);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());

  EXPECT_TRUE(signin::forget_shared_secret(m_store)) << "forgetting a missing item is fine";
}

// Covers reading, replacing and deleting an item that another client made. If the schema name took
// part in the match, the load would find nothing and the store would leave two items.
TEST_F(SecretStore, AnotherClientsItemIsTheSameItem) {
  // secret-tool stores under its own schema name; the two attributes alone find the item.
  const std::string theirs = R"({"v":1,"user_id":"from-sibling","refresh_token":")" + token + R"(","updated_at":9})";
  ASSERT_TRUE(m_tool.store(theirs));
  auto loaded = signin::load_shared_record(m_store);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->user_id, "from-sibling");

  const auto ours = signin::shared_record_to_json(signin::SharedRecord{1, "ours", token, 1});
  ASSERT_TRUE(signin::store_shared_secret(m_store, ours));
  EXPECT_EQ(m_tool.count(), 1);
  EXPECT_EQ(m_tool.lookup(), ours);

  ASSERT_TRUE(signin::forget_shared_secret(m_store));
  EXPECT_EQ(m_tool.count(), 0);
}

TEST_F(SecretStore, DamagedSecretLoadsAsNoRecord) {
  // In turn: no JSON at all, an object with another version and no fields, an array with a short
  // token, and bytes that are not UTF-8. The array form itself is accepted, as stopped_store saves
  // and loads one with the longer token, so here the token is what spoils it.
  for (const std::string& secret : {std::string("not json"), std::string("{\"v\":2}"),
                                   std::string("[1,\"u\",\"short\"]"), std::string("\xFF\xFE{}", 4)}) {
    ASSERT_TRUE(m_tool.store(secret));
    const auto loaded = signin::load_shared_record(m_store);
    ASSERT_TRUE(loaded) << "a damaged secret is no store failure";
    EXPECT_FALSE(loaded->has_value());
  }
  // Deleting does not depend on the content being readable.
  ASSERT_TRUE(signin::forget_shared_secret(m_store));
  EXPECT_EQ(m_tool.count(), 0);
}

TEST_F(SecretStore, CallsFromSeveralBlockingThreadsAtOnce) {
  // The sign-in commands run on a pool of blocking threads: writers under the device lock,
  // state readers without it. Every read sees no record or a whole one, never a failure.
  constexpr int writers = 4;
  constexpr int readers = 4;
  constexpr int rounds = 8;
  // The threads only count, and the checks follow the joins. An ASSERT inside a thread would leave
  // just that thread's function.
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    // w is copied because the loop changes it while the thread runs. The rest is captured by
    // reference, which holds because the threads are joined before those variables end.
    threads.emplace_back([&, w] {
      for (int i = 0; i < rounds; ++i) {
        // Up to four writers queue here for 4 * 8 = 32 stores in all, so the wait is far longer
        // than the default of 3 seconds. The lock is a local of the loop body and is given up
        // after each round.
        auto lock = signin::acquire_device_lock(m_store.dir, std::chrono::seconds(60));
        if (!lock) {
          ++failures;
          return;
        }
        const auto json = signin::shared_record_to_json(
            signin::SharedRecord{1, "writer-" + std::to_string(w), token, i});
        if (!signin::store_shared_secret(m_store, json)) ++failures;
      }
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < rounds * 2; ++i) {
        const auto loaded = signin::load_shared_record(m_store);
        // No record is a valid answer, as a reader may run before the first write.
        if (!loaded) {
          ++failures;
        } else if (loaded->has_value() && !(*loaded)->user_id.starts_with("writer-")) {
          ++torn;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(m_tool.count(), 1);
  const auto last = signin::load_shared_record(m_store);
  ASSERT_TRUE(last && last->has_value());
  // Each writer counts i upwards and the lock puts the stores in sequence, so the last store
  // overall is some writer's final round. Which writer is open, but the number must be 7.
  EXPECT_EQ((*last)->updated_at, rounds - 1);
}

// A locked item or collection is the store's error at once: no call starts an unlock prompt
// and waits for it. The limit is far above the store's own bound and far below forever.
TEST_F(SecretStore, LockedCollectionIsAnErrorWithoutAPrompt) {
  const auto json = signin::shared_record_to_json(signin::SharedRecord{1, "user-1", token, 1});
  struct Case {
    const char* name;
    bool stored;
  };
  for (const Case c : {Case{"record stored", true}, Case{"nothing stored", false}}) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      ASSERT_TRUE(m_tool.store(json));
    }
    {
      // The inner block ends the lock before the lookup below, which has to read the secret again.
      signin_itest::LockedKeyring locked;
      const auto store = m_store.dir;
      // The call gets copies and builds its own store, so it refers to nothing in the fixture even
      // if it is still running when the limit passes. The outer result says that it returned in
      // time, the inner one is the operation's own.
      auto loaded = signin_itest::returns_within(10s, [store] {
        return signin::load_shared_record(signin::make_signin_store(store));
      });
      ASSERT_TRUE(loaded) << "load waited for an unlock";
      // With nothing stored, the results of load and forget are left open and only their return in
      // time is checked. The write must fail in both cases.
      if (c.stored) {
        EXPECT_FALSE(*loaded) << "a locked record is not \"no record\"";
      }
      auto written = signin_itest::returns_within(10s, [store, json] {
        return signin::store_shared_secret(signin::make_signin_store(store), json);
      });
      ASSERT_TRUE(written) << "store waited for an unlock";
      EXPECT_FALSE(*written);
      auto forgotten = signin_itest::returns_within(10s, [store] {
        return signin::forget_shared_secret(signin::make_signin_store(store));
      });
      ASSERT_TRUE(forgotten) << "forget waited for an unlock";
      if (c.stored) {
        EXPECT_FALSE(*forgotten);
      }
    }
    EXPECT_EQ(m_tool.lookup(), c.stored ? std::optional<std::string>(json) : std::nullopt)
        << "the locked store kept what it had";
    m_tool.clear();
  }
}

// A store that takes calls but never answers (stopped) fails every operation within the
// store's bound, and works again once it answers.
CHILD_BODY(stopped_store) {
  test_support::TempDir tmp;
  const auto dir = tmp.path();
  // Saved while the store still answers, so that there is a record to find at the end.
  ASSERT_TRUE(signin::store_shared_secret(signin::make_signin_store(dir), "[1,\"u\",\"" + token + "\"]"));
  ASSERT_EQ(::kill(std::stoi(signin_itest::env_or("SIGNIN_ITEST_KEYRING_PID", "0")), SIGSTOP), 0);
  auto loaded = signin_itest::returns_within(10s, [dir] {
    return signin::load_shared_record(signin::make_signin_store(dir));
  });
  auto written = signin_itest::returns_within(10s, [dir] {
    return signin::store_shared_secret(signin::make_signin_store(dir), "x");
  });
  auto forgotten = signin_itest::returns_within(10s, [dir] {
    return signin::forget_shared_secret(signin::make_signin_store(dir));
  });
  // Resumed before the first check on the results: a failed ASSERT leaves the body at once and
  // would leave the keyring stopped.
  ASSERT_EQ(::kill(std::stoi(signin_itest::env_or("SIGNIN_ITEST_KEYRING_PID", "0")), SIGCONT), 0);
  ASSERT_TRUE(loaded && written && forgotten) << "an operation waited on the stopped store";
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(*written);
  EXPECT_FALSE(*forgotten);
  // Had the stalled write of "x" taken effect after the resume, this load would meet damaged text
  // and give no record. A late delete would show in the same way.
  const auto again = signin::load_shared_record(signin::make_signin_store(dir));
  ASSERT_TRUE(again && again->has_value()) << "the record survived the stalled calls";
}

// Uses a keyring and a bus of its own, since stopping the sandbox's keyring would stall other
// tests. The child gets the process id through its environment and does the stopping itself.
TEST(SecretStoreStalled, StoppedStore) {
  signin_itest::require_sandbox();
  test_support::TempDir tmp;
  signin_itest::EmptyBus bus(tmp.path().string());
  ASSERT_FALSE(bus.address().empty());
  signin_itest::PrivateKeyring keyring(tmp.path().string(), bus.address());
  ASSERT_TRUE(keyring.wait_ready());
  auto env = keyring.env();
  env.push_back("SIGNIN_ITEST_KEYRING_PID=" + std::to_string(keyring.pid()));
  const auto child = signin_itest::run_child_body("stopped_store", env);
  // Needed when the child ended between its stop and its continue signal.
  keyring.resume();
  EXPECT_EQ(child.status, 0) << child.out;
}

// Runs in a child process whose session bus has no Secret Service.
CHILD_BODY(store_unreachable) {
  test_support::TempDir tmp;
  const auto store = signin::make_signin_store(tmp.path());
  const auto loaded = signin::load_shared_record(store);
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(loaded.error().empty());
  EXPECT_EQ(loaded.error().find(token), std::string::npos);
  // The secret is part of the input here, so an error text that quoted its input would show it.
  const auto stored = signin::store_shared_secret(store, "[1,\"u\",\"" + token + "\"]");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().find(token), std::string::npos) << "no secret in an error text";
  EXPECT_FALSE(signin::forget_shared_secret(store)) << "only a missing item counts as deleted";
}

// The bus runs but no keyring is started on it, so calls reach a bus where nobody offers the
// service.
TEST(SecretStoreAbsent, ErrorPaths) {
  signin_itest::require_sandbox();
  test_support::TempDir tmp;
  signin_itest::EmptyBus bus(tmp.path().string());
  ASSERT_FALSE(bus.address().empty());
  const auto child =
      signin_itest::run_child_body("store_unreachable", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  EXPECT_EQ(child.status, 0) << child.out;
}

}  // namespace
