/*
 * Checks program messages between processes: CMessageReceiver binds a datagram socket named after
 * a program, PostProgramMessage in another process reaches it by that name or by process id, and
 * Receive appends each message's msg, wparam and lparam to a vector. The socket sits in the
 * runtime directory as the name plus ".msg".
 */
#include "common/platform/msg_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "common/tests/test_support.h"

namespace kestrel::platform {
namespace {

class MessageSocket : public testing::RuntimeDirTest {
  protected:
    // Waits (bounded) until the receiver has something and collects it.
    std::vector<ProgramMessage> WaitMessages(CMessageReceiver& rx, size_t want) {
        std::vector<ProgramMessage> got;
        // Polls at most 50 times for 100 ms each, about five seconds in all, and returns whatever
        // arrived even if fewer than want.
        for (int i = 0; i < 50 && got.size() < want; ++i) {
            pollfd p{rx.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) rx.Receive(got);
        }
        return got;
    }
};

TEST_F(MessageSocket, OtherProcessPostsByNameAndByPid) {
    const std::string name = UniqueKey("KESTREL_WND");
    CMessageReceiver rx;
    ASSERT_EQ(rx.Bind(name), 0);
    const pid_t me = ::getpid();
    EXPECT_EQ(testing::RunInChild([&] {
                  if (PostProgramMessage(name, 0x437, 0xFEFE, 0) != 0) return 1;
                  // The 64-bit lparam must arrive with all eight bytes intact.
                  return PostProgramMessage(me, 0x478, 2, 0x1122334455667788ull) == 0 ? 0 : 2;
              }),
              0);
    std::vector<ProgramMessage> got = WaitMessages(rx, 2);
    ASSERT_EQ(got.size(), 2u);
    // The two sockets are drained name first, so the order is fixed here.
    EXPECT_EQ(got[0].msg, 0x437u);
    EXPECT_EQ(got[0].wparam, 0xFEFEu);
    EXPECT_EQ(got[0].lparam, 0u);
    EXPECT_EQ(got[1].msg, 0x478u);
    EXPECT_EQ(got[1].wparam, 2u);
    EXPECT_EQ(got[1].lparam, 0x1122334455667788ull);

    std::vector<ProgramMessage> none;
    EXPECT_EQ(rx.Receive(none), 0);
}

TEST_F(MessageSocket, NameTooLongForAnAddressIsShortenedTheSameWayOnBothSides) {
    // 300 characters push the socket path past what sockaddr_un can hold, so sender and receiver
    // must derive the same shortened address.
    const std::string name = UniqueKey(std::string(300, 'W'));
    CMessageReceiver rx;
    ASSERT_EQ(rx.Bind(name), 0);
    EXPECT_EQ(
        testing::RunInChild([&] { return PostProgramMessage(name, 0x437, 7, 0) == 0 ? 0 : 1; }), 0);
    const std::vector<ProgramMessage> got = WaitMessages(rx, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wparam, 7u);
}

TEST_F(MessageSocket, DatagramsOfTheWrongSizeAreDropped) {
    const std::string name = UniqueKey("DROP_WND");
    CMessageReceiver rx;
    ASSERT_EQ(rx.Bind(name), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = runtime_.Path() + "/" + name + ".msg";
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The address length counts the terminating NUL after the path.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM, 0));
    const char junk[7] = "abcdef";
    // Seven bytes is not the size of a message, so the receiver drops it and only the valid
    // message posted after it is collected.
    ASSERT_EQ(::sendto(s.Get(), junk, sizeof(junk), 0, reinterpret_cast<sockaddr*>(&addr), len), 7);
    ASSERT_EQ(PostProgramMessage(name, 33006, 1, 2), 0);
    std::vector<ProgramMessage> got = WaitMessages(rx, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, 33006u);
}

TEST_F(MessageSocket, NameIsTakenOnceAndFreedOnClose) {
    const std::string name = UniqueKey("ONCE_WND");
    EXPECT_EQ(PostProgramMessage(name, 1, 0, 0), -1);  // nobody listens
    EXPECT_FALSE(IsProgramListening(name));
    // Process id 0 names no receiver, so posting fails.
    EXPECT_EQ(PostProgramMessage(static_cast<pid_t>(0), 1, 0, 0), -1);
    CMessageReceiver rx;
    ASSERT_EQ(rx.Bind(name), 0);
    EXPECT_TRUE(IsProgramListening(name));
    EXPECT_EQ(testing::RunInChild([&] {
                  CMessageReceiver other;
                  return other.Bind(name) == -1 ? 0 : 1;
              }),
              0);
    rx.Close();
    EXPECT_EQ(PostProgramMessage(name, 1, 0, 0), -1);
    EXPECT_FALSE(IsProgramListening(name));
    // After Close the name is free again and the same receiver can bind it.
    EXPECT_EQ(rx.Bind(name), 0);
    // Looking did not post anything.
    std::vector<ProgramMessage> none;
    // IsProgramListening only checks; the receive below finds nothing queued.
    EXPECT_TRUE(IsProgramListening(name));
    EXPECT_EQ(rx.Receive(none), 0);
}

}  // namespace
}  // namespace kestrel::platform
