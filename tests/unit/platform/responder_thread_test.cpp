// A reply's channel holds a native message of the webview, which may be touched and let go
// only on the main thread, whichever thread answers and whichever copy of the responder is
// dropped last.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/invoke.hpp"
#include "platform/main_thread.hpp"

namespace {

struct Seen {
  std::atomic<int> sends{0};
  std::atomic<bool> sent_on_main{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyed_on_main{false};
};

class ThreadChannel final : public platform::Responder::Channel {
 public:
  explicit ThreadChannel(std::shared_ptr<Seen> seen) : m_seen(std::move(seen)) {}
  ~ThreadChannel() override {
    m_seen->destroyed_on_main = platform::on_main_thread();
    m_seen->destroyed = true;
  }
  void send(bool, std::string) override {
    m_seen->sent_on_main = platform::on_main_thread();
    ++m_seen->sends;
  }

 private:
  std::shared_ptr<Seen> m_seen;
};

// Runs the main context until `done` holds (the posted reply has run).
template <class F>
void pump_until(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
}

TEST(ResponderThreads, ChannelIsSentAndReleasedOnTheMainThread) {
  enum class Reply { OnMain, OnWorker, Never };
  struct Case {
    const char* what;
    Reply reply;  // in every case a worker drops the last copy of the responder
  };
  for (const Case c : {Case{"reply on the main thread", Reply::OnMain},
                       Case{"reply from a worker", Reply::OnWorker},
                       Case{"dropped without a reply", Reply::Never}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::on_main_thread());
    auto seen = std::make_shared<Seen>();
    auto responder = std::make_unique<platform::Responder>(std::make_unique<ThreadChannel>(seen));
    std::atomic<bool> go{false};
    std::thread worker([copy = *responder, &go, c]() mutable {
      while (!go) std::this_thread::yield();
      if (c.reply == Reply::OnWorker) copy.resolve(true);
      // `copy` goes with the worker's lambda, on the worker.
    });
    if (c.reply == Reply::OnMain) responder->resolve(true);
    responder.reset();
    go = true;
    worker.join();
    pump_until([&] { return seen->destroyed.load(); });
    EXPECT_EQ(seen->sends.load(), 1);
    EXPECT_TRUE(seen->sent_on_main);
    EXPECT_TRUE(seen->destroyed);
    EXPECT_TRUE(seen->destroyed_on_main);
  }
}

}  // namespace
