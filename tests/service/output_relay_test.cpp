// The relay between the service's standard output and a parent that may stop
// reading it or close its end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "service/output_relay.hpp"

namespace {

using namespace std::chrono_literals;

// A pipe standing in for the parent: the relayed descriptor writes into it.
class ParentPipe : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        parent_ = ends[0];
        relayed_ = ends[1];
    }
    void TearDown() override {
        if (parent_ >= 0) close(parent_);
        close(relayed_);
    }
    void write(const std::string& text) const {
        ASSERT_EQ(::write(relayed_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int bytesForParent() const {
        int bytes = 0;
        ioctl(parent_, FIONREAD, &bytes);
        return bytes;
    }
    // Everything the parent could read right now.
    std::string waitingForParent() const {
        const int bytes = bytesForParent();
        std::string text(static_cast<std::size_t>(bytes), '\0');
        if (bytes > 0) {
            EXPECT_EQ(read(parent_, text.data(), text.size()), bytes);
        }
        return text;
    }
    static std::size_t lines(const std::string& text) {
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    int parent_ = -1;
    int relayed_ = -1;
};

TEST_F(ParentPipe, HandsEverythingOnInOrderAndGivesTheDescriptorBack) {
    OutputRelay relay(relayed_);
    ASSERT_TRUE(relay.active());
    write("ZEMQORD started\n");
    write("ZEMQORD faceScan");
    write("Started\nunfinished");
    EXPECT_EQ(relay.finish(60s), 0u);  // returns as soon as all is handed on
    EXPECT_EQ(waitingForParent(), "ZEMQORD started\nZEMQORD faceScanStarted\nunfinished");
    write("direct\n");
    EXPECT_EQ(waitingForParent(), "direct\n");
}

TEST_F(ParentPipe, AParentThatDoesNotReadGetsWholeLinesAndTheRestIsCounted) {
    fcntl(parent_, F_SETPIPE_SZ, 4096);
    OutputRelay relay(relayed_);
    const std::string line = "ZEMQORD frameProcRes 2;-1;-1;0;-1;-1 with some more text\n";
    constexpr std::size_t kLines = 1000;  // many times what the pipe holds
    for (std::size_t i = 0; i < kLines; ++i) write(line);  // never blocks

    // Full: less room left than one line.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (bytesForParent() + static_cast<int>(line.size()) <= 4096 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    const std::size_t notTaken = relay.finish(10ms);
    const std::string taken = waitingForParent();
    EXPECT_GT(notTaken, 0u);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), '\n');
    // Nothing lost unsaid. A write the parent's pipe took just before the
    // time ran out may still be counted as not taken (the writer thread notes
    // it only after write() returns): at most one write's lines over.
    EXPECT_GE(lines(taken) + notTaken, kLines);
    EXPECT_LE(lines(taken) + notTaken, kLines + 4096 / line.size());
}

TEST_F(ParentPipe, LinesToAClosedParentAreCountedWithoutEndingTheProcess) {
    close(parent_);
    parent_ = -1;
    OutputRelay relay(relayed_);
    write("one\ntwo\n");
    EXPECT_EQ(relay.finish(60s), 2u);
}

TEST_F(ParentPipe, ADescriptorToTheSameFileJoinsTheRelayAndKeepsTheOrderOfWrites) {
    const int joined = dup(relayed_);  // as standard error after 2>&1
    int other[2];
    ASSERT_EQ(pipe(other), 0);
    {
        OutputRelay relay(relayed_, joined);
        EXPECT_TRUE(relay.joined());
        OutputRelay separate(other[1], relayed_);  // another file: not joined
        EXPECT_FALSE(separate.joined());

        std::string expected;
        for (int i = 0; i < 200; ++i) {
            const std::string line = std::to_string(i) + "\n";
            ASSERT_EQ(::write(i % 2 == 0 ? relayed_ : joined, line.data(), line.size()),
                      static_cast<ssize_t>(line.size()));
            expected += line;
        }
        EXPECT_EQ(relay.finish(60s), 0u);
        EXPECT_EQ(waitingForParent(), expected);
        separate.finish(0ms);
    }
    // Both have their own descriptors back.
    write("direct\n");
    ASSERT_EQ(::write(joined, "joined\n", 7), 7);
    EXPECT_EQ(waitingForParent(), "direct\njoined\n");
    close(joined);
    close(other[0]);
    close(other[1]);
}

}  // namespace
