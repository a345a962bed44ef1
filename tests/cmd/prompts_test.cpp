#include "cmd/vornlet/prompts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vornlet::cmd {
namespace {

// Puts a pipe in place of standard input and another in place of standard
// error for the life of the fixture; the test writes the input side and
// reads what was prompted.
class StdioPipes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(in_), 0);
        ASSERT_EQ(::pipe(err_), 0);
        ASSERT_EQ(::fcntl(err_[0], F_SETFL, O_NONBLOCK), 0);
        savedIn_ = ::dup(STDIN_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        ASSERT_EQ(::dup2(in_[0], STDIN_FILENO), STDIN_FILENO);
        ASSERT_EQ(::dup2(err_[1], STDERR_FILENO), STDERR_FILENO);
    }
    void TearDown() override {
        ::dup2(savedIn_, STDIN_FILENO);
        ::dup2(savedErr_, STDERR_FILENO);
        for (int fd : {in_[0], in_[1], err_[0], err_[1], savedIn_, savedErr_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void feed(const std::string& s) { ASSERT_EQ(::write(in_[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    void endInput() {
        ::close(in_[1]);
        in_[1] = -1;
    }
    std::string prompted() {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(err_[0], buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    int in_[2] = {-1, -1};
    int err_[2] = {-1, -1};
    int savedIn_ = -1;
    int savedErr_ = -1;
};

TEST_F(StdioPipes, PromptLineWritesPromptAndReturnsTrimmedLine) {
    feed("  https://h.example \r\n");
    auto got = promptLine("API地址: ");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "https://h.example");
    EXPECT_EQ(prompted(), "API地址: ");
}

TEST_F(StdioPipes, PromptLineReadsALongLineWhole) {
    const std::string longLine(10000, 'x');
    std::thread writer([&] { feed(longLine + "\n"); });
    auto got = promptLine("> ");
    writer.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, longLine);
}

// Input from a pipe that ends with nothing typed had nobody to ask; the
// prompt's line is ended so that the message after it stands alone.
TEST_F(StdioPipes, PromptLineEndOfInputWithoutTextIsNoTerminal) {
    feed(" \t ");
    endInput();
    auto got = promptLine("> ");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::NoTerminal);
    EXPECT_EQ(got.error().message(), "standard input is not a terminal: EOF");
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->kind(), base::ErrorKind::EndOfInput);
    EXPECT_EQ(prompted(), "> \n");
}

TEST_F(StdioPipes, PromptLineEndOfInputAfterPartialText) {
    feed(" partial ");
    endInput();
    auto got = promptLine("> ");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "partial");
    EXPECT_EQ(prompted(), "> \n");
}

TEST_F(StdioPipes, PromptLineEndsWithTheSessionContext) {
    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        source.request_stop();
    });
    auto got = promptLine("> ", source.get_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::Canceled);
    EXPECT_EQ(got.error().message(), "context canceled");
    EXPECT_EQ(prompted(), "> \n") << "Ctrl-C left the prompt's line open";
}

TEST_F(StdioPipes, PromptSecretNeedsATerminalAndStillEndsTheLine) {
    feed("secret\n");
    auto got = promptSecret("CDK: ");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sysCode(), ENOTTY) << got.error().message();
    EXPECT_EQ(got.error().kind(), base::ErrorKind::NoTerminal);
    EXPECT_EQ(got.error().message(), "read password: standard input is not a terminal");
    EXPECT_EQ(prompted(), "CDK: \n");
}

// Standard input on a pseudo-terminal, for the echo-off read.
class TerminalInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        savedIn_ = ::dup(STDIN_FILENO);
        ASSERT_EQ(::dup2(slave_, STDIN_FILENO), STDIN_FILENO);
        ASSERT_EQ(::fcntl(master_, F_SETFL, O_NONBLOCK), 0);
    }
    void TearDown() override {
        ::dup2(savedIn_, STDIN_FILENO);
        for (int fd : {master_, slave_, savedIn_}) {
            ::close(fd);
        }
    }
    void type(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    std::string echoed() {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(master_, buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    bool echoOn() {
        struct termios t {};
        ::tcgetattr(slave_, &t);
        return (t.c_lflag & ECHO) != 0;
    }

    int master_ = -1;
    int slave_ = -1;
    int savedIn_ = -1;
};

TEST_F(TerminalInput, SecretIsReadWithoutEchoAndUntrimmed) {
    ASSERT_TRUE(echoOn());
    // The user types once the prompt is up, that is, once echo is off.
    std::jthread user([this] {
        for (int i = 0; i < 5000 && echoOn(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        type(" s3cret \n");
    });
    auto got = promptSecret("");
    user.join();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, " s3cret ");
    EXPECT_EQ(echoed().find("s3cret"), std::string::npos);
    EXPECT_TRUE(echoOn()) << "echo must be back on";
}

// Ctrl-D at a terminal: the person chose to give no answer; that is not
// "no terminal".
TEST_F(TerminalInput, EndOfInputAtTheTerminal) {
    type("\x04");
    auto line = promptLine("");
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind(), base::ErrorKind::EndOfInput);
    EXPECT_EQ(line.error().message(), "EOF");

    std::jthread user([this] {
        for (int i = 0; i < 5000 && echoOn(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        type("\x04");
    });
    auto secret = promptSecret("");
    user.join();
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().kind(), base::ErrorKind::EndOfInput);
    EXPECT_EQ(secret.error().message(), "EOF");
    EXPECT_TRUE(echoOn());
}

TEST_F(TerminalInput, EchoComesBackWhenTheContextEnds) {
    std::stop_source source;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        source.request_stop();
    });
    auto got = promptSecret("", source.get_token());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::Canceled);
    EXPECT_TRUE(echoOn());
}

}  // namespace
}  // namespace vornlet::cmd
