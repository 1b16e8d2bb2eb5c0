#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/unique_fd.hpp"

using quorvel::platform::UniqueFd;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) == 0) read = p[0], write = p[1];
    }
};

}  // namespace

// Every way a guard can give up its descriptor: exactly one owner closes it, exactly once.
TEST(UniqueFd, ClosesWhatItOwnsOnceAndNothingElse) {
    Pipe p;
    ASSERT_GE(p.read, 0);
    {
        UniqueFd a(p.read);
        EXPECT_TRUE(a.valid());
        UniqueFd b(std::move(a));  // the move leaves `a` empty: it must not close on its way out
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), p.read);
        UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(p.read));
        EXPECT_EQ(c.get(), p.read);
    }
    EXPECT_FALSE(is_open(p.read));

    {
        UniqueFd w(p.write);
        EXPECT_EQ(w.release(), p.write);
        EXPECT_FALSE(w.valid());
    }
    EXPECT_TRUE(is_open(p.write));

    Pipe q;
    ASSERT_GE(q.read, 0);
    {
        UniqueFd r(p.write);
        r.reset(q.read);  // the old one closes now, the new one at the end
        EXPECT_FALSE(is_open(p.write));
        EXPECT_TRUE(is_open(q.read));
        UniqueFd s(q.write);
        r = std::move(s);  // assignment closes what `r` held
        EXPECT_FALSE(is_open(q.read));
    }
    EXPECT_FALSE(is_open(q.write));
}
