// The development server's tokens.
#include <gtest/gtest.h>

#include "devserver/auth.h"

namespace vornlet::devserver {
namespace {

using namespace std::chrono_literals;

TEST(DevserverTokens, ValidForTheirLifetimeOnlyAndOnlyForTheirKind) {
    TokenBook::Clock::time_point now{};
    TokenBook book(60s, [&now] { return now; });
    const std::string session = book.issue(TokenBook::Kind::Session).value();
    now += 30s;
    const std::string sync = book.issue(TokenBook::Kind::Sync).value();
    EXPECT_TRUE(book.valid(TokenBook::Kind::Session, session));
    EXPECT_FALSE(book.valid(TokenBook::Kind::Terminal, session));
    EXPECT_FALSE(book.valid(TokenBook::Kind::Session, sync));
    EXPECT_FALSE(book.valid(TokenBook::Kind::Session, ""));

    now += 29s;
    EXPECT_TRUE(book.valid(TokenBook::Kind::Session, session));
    now += 1s;  // 60 s after its issue
    EXPECT_FALSE(book.valid(TokenBook::Kind::Session, session));
    EXPECT_TRUE(book.valid(TokenBook::Kind::Sync, sync));
    now += 30s;
    EXPECT_FALSE(book.valid(TokenBook::Kind::Sync, sync));

    // Expired tokens stay invalid after the book drops them.
    const std::string fresh = book.issue(TokenBook::Kind::Session).value();
    EXPECT_TRUE(book.valid(TokenBook::Kind::Session, fresh));
    EXPECT_FALSE(book.valid(TokenBook::Kind::Session, session));

    book.revoke(TokenBook::Kind::Session);
    EXPECT_FALSE(book.valid(TokenBook::Kind::Session, fresh));
}

}  // namespace
}  // namespace vornlet::devserver
