/*
 * Tests how one launcher process becomes the first and how later ones hand it their command lines,
 * using real probe processes, an instance inside the test process and raw socket clients that
 * build their own frames. The fixture's folder holds the lock file and the socket they all meet
 * at. An acquired instance listens at once but answers after start(), whose handler puts messages
 * into Received, where a test waits for them; a probe reports its role as lines of text. The last
 * tests check which folder instance_folder picks from XDG_RUNTIME_DIR or under /tmp. Working
 * folder and environment belong to the whole process, so scope guards restore them.
 */
#include "shell/single_instance.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::shell {
namespace {

namespace fs = std::filesystem;
using fixtures::ChildProcess;
using fixtures::TempDir;
using namespace std::chrono_literals;

// Must equal the identifier written into the probe's main: with another one, probes and in-process
// instances would use different lock and socket files and never meet.
constexpr std::string_view IDENTIFIER = "com.brindlemoor.launcher";
constexpr std::string_view PROBE = LARKSPUR_SINGLE_INSTANCE_PROBE;
// Generous: these wait for another process to do something, not for speed.
constexpr auto LINE_WAIT = 10s;
// Has to differ from the user running the tests; it serves as the group id too.
constexpr uid_t NOBODY = 65534;

// Gives the wording that acquire and instance_folder are expected to return for an errno value, so
// the tests need no fixed texts.
std::string system_text(int error) {
    return std::generic_category().message(error);
}

// Owns one descriptor and closes it at the end of its scope; a negative value means there is
// nothing to close.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    // Leaves -1 behind, so that the moved-from object does not close the descriptor. A vector of
    // these relies on it when it grows.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The bytes a sender puts on the socket for one message.
std::string frame(std::string_view json) {
    // Four length bytes, highest first, then the JSON. Each cast keeps the low eight bits of the
    // shifted value: a length of 300 gives 0, 0, 1, 44.
    const auto length = static_cast<std::uint32_t>(json.size());
    std::string bytes{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
    bytes += json;
    return bytes;
}

std::string message_json(const std::vector<std::string>& arguments, const std::string& folder) {
    // The keys are those the receiver looks for. dump() throws on text that is not UTF-8, so
    // callers pass plain text; raw bytes need a frame written by hand.
    return nlohmann::json{{"arguments", arguments}, {"workingFolder", folder}}.dump();
}

sockaddr_un address_of(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and at most its size less one is copied, so the path stays
    // terminated. A longer path would be cut, so the test folder's path has to be short.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    return address;
}

Fd connect_to(const fs::path& socket) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = address_of(socket);
    // Records a failure and goes on, because the ASSERT macros cannot be used in a function that
    // returns a value.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "connect: " << system_text(errno);
    return fd;
}

void send_bytes(const Fd& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take just part of a large frame, so the loop drops what was taken and sends the
        // rest. MSG_NOSIGNAL turns a closed peer into EPIPE; without it SIGPIPE would end the
        // whole test process.
        const ssize_t sent = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            // The receiver may close early on a frame it already refused.
            if (errno != EPIPE && errno != ECONNRESET) ADD_FAILURE() << system_text(errno);
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// What the receiver answered: a byte, the end of the connection (nothing), or
// no decision within the time.
enum class Answer { acknowledged, closed, other_byte, still_open };

Answer answer_of(const Fd& fd, std::chrono::milliseconds timeout) {
    pollfd ready{fd.get(), POLLIN, 0};
    // Zero means the time ran out; a failing poll is counted as no decision too.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return Answer::still_open;
    char byte = 0;
    const ssize_t got = ::recv(fd.get(), &byte, 1, 0);
    // A Unix socket closed with unread bytes in it can give its peer ECONNRESET instead of a plain
    // end, so both count as closed.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return Answer::closed;
    // The acknowledgement is a single byte of value 1. A recv that failed in another way leaves 0
    // here and is reported as other_byte.
    return byte == 1 ? Answer::acknowledged : Answer::other_byte;
}

// Messages the in-process first instance was handed, for the test to wait on.
class Received {
public:
    SingleInstance::Handler handler() {
        // Holds a pointer to this object and can be called from the instance's own thread, hence
        // the mutex. Returning true accepts the message, which lets its sender be answered.
        return [this](InstanceMessage message) {
            const std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
            arrived_.notify_all();
            return true;
        };
    }

    // All messages so far once there are at least `count`.
    std::vector<InstanceMessage> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // Also returns when LINE_WAIT runs out, with whatever has come, so callers check the size
        // before they index. A count of 0 returns at once.
        arrived_.wait_for(lock, LINE_WAIT, [&] { return messages_.size() >= count; });
        return messages_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<InstanceMessage> messages_;
};

// Changes the test process's working folder for a probe started inside the
// scope to inherit.
class WorkingFolder {
public:
    // The old folder is read in the initializer, before the body changes it.
    explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~WorkingFolder() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

class Environment {
public:
    Environment(const char* name, std::optional<std::string> value) : name_(name) {
        // Copies the old value, since the setenv that follows may invalidate the pointer getenv
        // gave. A variable that was not set stays nullopt, and the destructor then unsets it
        // again.
        if (const char* old = std::getenv(name)) previous_ = old;
        set(value);
    }
    ~Environment() { set(previous_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Not copied, so the name must outlive this object; the tests pass string literals.
    const char* name_;
    std::optional<std::string> previous_;
};

class SingleInstanceTest : public testing::Test {
protected:
    // Repeats the file naming that SingleInstance uses, so a change there has to be made here too.
    fs::path socket() const { return dir_.path() / (std::string(IDENTIFIER) + ".sock"); }
    fs::path lock_file() const { return dir_.path() / (std::string(IDENTIFIER) + ".lock"); }

    // The full argv of a probe: program, folder, then the test's arguments. Because the probe
    // forwards its whole argv, this is also what the first process is expected to receive.
    std::vector<std::string> probe_argv(std::vector<std::string> arguments = {}) const {
        std::vector<std::string> argv{std::string(PROBE), dir_.path().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    ChildProcess probe(std::vector<std::string> arguments = {}) const {
        auto child = ChildProcess::start(probe_argv(std::move(arguments)));
        // Throws because this function returns a value; GoogleTest reports the exception as a
        // failure of the test.
        if (!child) throw std::runtime_error(child.error());
        return std::move(*child);
    }

    // A probe that must become the first process.
    ChildProcess primary_probe() const {
        auto child = probe();
        // Waiting for this line makes sure the probe holds the instance before the test goes on.
        // The probe prints it before it starts accepting, but a hand-over made in between waits.
        EXPECT_EQ(child.read_line(LINE_WAIT), "primary");
        return child;
    }

    // Starts a probe that must forward and exit 0.
    void forward_with_probe(std::vector<std::string> arguments = {}) const {
        auto child = probe(std::move(arguments));
        EXPECT_EQ(child.read_line(LINE_WAIT), "forwarded");
        // Waiting for the exit as well makes calls in a row strictly sequential.
        EXPECT_EQ(child.wait(LINE_WAIT), 0);
    }

    // The in-process first instance, accepting into `received_`.
    SingleInstance first_here() {
        // There are three outcomes: an error, Forwarded when another process is first, or the
        // instance itself. The first two are thrown, so callers get an instance that is not
        // accepting yet.
        auto acquired = SingleInstance::acquire(IDENTIFIER, {{"test"}, "/"}, dir_.path());
        if (!acquired) throw std::runtime_error(acquired.error());
        if (!std::holds_alternative<SingleInstance>(*acquired))
            throw std::runtime_error("another first instance is running");
        return std::move(std::get<SingleInstance>(*acquired));
    }

    // The line a probe prints for a message. It matches for UTF-8 arguments; for other bytes the
    // probe prints replacement characters, while dump() here would throw.
    static std::string message_line(const std::vector<std::string>& arguments,
                                    const fs::path& folder) {
        return "message " + nlohmann::json(arguments).dump() + " " + folder.string();
    }

    TempDir dir_;
    Received received_;  // outlives any instance a test makes, and its thread
};

TEST_F(SingleInstanceTest, ASecondProcessHandsItsArgumentsAndFolderToTheFirstAndExitsZero) {
    auto first = primary_probe();
    TempDir elsewhere;
    {
        // The probe inherits the folder when it starts, so the guard has to span the start and can
        // end before the first process's output is read.
        const WorkingFolder inside(elsewhere.path());
        forward_with_probe({"quellan://play?token=abc"});
    }
    // The expected folder is made canonical because the working folder a process reads back has
    // its symbolic links resolved.
    EXPECT_EQ(first.read_line(LINE_WAIT), message_line(probe_argv({"quellan://play?token=abc"}),
                                                       fs::canonical(elsewhere.path())));
}

TEST_F(SingleInstanceTest, ForwardsInARowArriveInOrderEachOnce) {
    auto first = primary_probe();
    const std::vector<std::string> sent{"one", "two", "three", "four", "five", "last"};
    for (const auto& argument : sent)
        forward_with_probe({argument});
    // Reading one line per message in the order sent also shows up repeats: a second "one" would
    // be read where "two" is expected.
    for (const auto& argument : sent) {
        EXPECT_EQ(first.read_line(LINE_WAIT),
                  message_line(probe_argv({argument}), fs::current_path()));
    }
}

TEST_F(SingleInstanceTest, AKilledFirstProcessDoesNotBlockTheNextStart) {
    {
        auto crashed = primary_probe();
        // SIGKILL leaves no chance to clean up. The kernel drops the lock when the process's
        // descriptors close, but the socket's file stays.
        crashed.kill_group(SIGKILL);
        // The wait reports death by a signal as 128 plus its number, so 137 here.
        ASSERT_EQ(crashed.wait(LINE_WAIT), 128 + SIGKILL);
    }
    EXPECT_TRUE(fs::is_socket(socket())) << "a crash leaves the socket file behind";

    // Becoming first means replacing the stale socket; the forward then proves that the new one is
    // being served.
    auto next = primary_probe();
    forward_with_probe({"after the crash"});
    EXPECT_EQ(next.read_line(LINE_WAIT),
              message_line(probe_argv({"after the crash"}), fs::current_path()));
}

TEST_F(SingleInstanceTest, AFirstProcessThatEndsRemovesItsSocketAndKeepsTheLockFile) {
    auto first = primary_probe();
    first.kill_group(SIGTERM);
    EXPECT_EQ(first.read_line(LINE_WAIT), "released");
    EXPECT_EQ(first.wait(LINE_WAIT), 0);
    EXPECT_FALSE(fs::exists(socket()));
    // The lock file stays on purpose of the contract checked here: if it were removed while
    // another process had it open, a third could create and lock a new file, and two would be
    // first.
    EXPECT_TRUE(fs::is_regular_file(lock_file()));

    // The leftover lock file must not count as a held lock.
    auto next = primary_probe();
}

TEST_F(SingleInstanceTest, ASecondProcessKeepsTryingTheLockWhileItsHolderHasNoSocket) {
    // A first process that has the lock but is not listening yet.
    Fd lock(::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << system_text(errno);

    auto waiting = probe();
    // No line at all is expected: the probe can neither take the lock nor reach a listener, and it
    // must not give up this early.
    EXPECT_EQ(waiting.read_line(500ms), std::nullopt) << "nobody could have answered it";
    // The holder exits before ever listening: the waiting process is first now.
    ASSERT_EQ(::flock(lock.get(), LOCK_UN), 0);
    EXPECT_EQ(waiting.read_line(LINE_WAIT), "primary");
}

TEST_F(SingleInstanceTest, ASecondProcessGivesUpWhenTheHolderNeverListensSlow) {
    Fd lock(::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << system_text(errno);

    auto stuck = probe();
    // The limit has to exceed the time a sender keeps trying, so that its own error arrives before
    // this read gives up.
    EXPECT_EQ(stuck.read_line(20s), "error " + std::string(NOT_RESPONDING_TEXT));
    EXPECT_EQ(stuck.wait(LINE_WAIT), 1);
}

TEST_F(SingleInstanceTest, AForwardWaitsUntilTheFirstStartsAccepting) {
    // From here the lock is held and the socket listens, but nothing takes messages until start().
    auto first = first_here();
    auto second = probe({"queued"});
    // "forwarded" must mean that the handler took the message, not merely that a connection could
    // be made.
    EXPECT_EQ(second.read_line(500ms), std::nullopt) << "answered before anyone accepted";

    ASSERT_TRUE(first.start(received_.handler()));
    // The probe was not started again, so this answers the attempt it already had under way.
    EXPECT_EQ(second.read_line(LINE_WAIT), "forwarded");
    EXPECT_EQ(second.wait(LINE_WAIT), 0);
    const auto messages = received_.wait_for(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (InstanceMessage{probe_argv({"queued"}), fs::current_path()}));
}

TEST_F(SingleInstanceTest, ReleaseLetsAnotherProcessBecomeFirstAndRepeatsHarmlessly) {
    auto first = first_here();
    ASSERT_TRUE(first.start(received_.handler()));
    forward_with_probe({"before release"});
    EXPECT_EQ(received_.wait_for(1).size(), 1u);

    first.release();
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_TRUE(fs::is_regular_file(lock_file()));
    auto next = primary_probe();

    // Neither a second release nor the destructor touch the new first's socket.
    first.release();
    { [[maybe_unused]] const SingleInstance moved = std::move(first); }
    // A made-up command line, so that the message can be told from the probe's own. This acquire
    // runs in the test process, which by now is a second process to the probe.
    const InstanceMessage self{{"/usr/bin/larkspur", "quellan://play"}, "/home/player"};
    auto again = SingleInstance::acquire(IDENTIFIER, self, dir_.path());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*again));
    // Arrival at the probe shows that its socket survived both the second release and the
    // destructor.
    EXPECT_EQ(next.read_line(LINE_WAIT), message_line(self.arguments, self.working_folder));
}

// A flock belongs to the open file description, so a child that inherited the descriptor could
// keep the lock held after the launcher has gone.
TEST_F(SingleInstanceTest, AProgramTheFirstStartsHoldsNeitherTheLockNorTheSocket) {
    auto first = first_here();
    ASSERT_TRUE(first.start(received_.handler()));
    // Stands in for the game, which may well outlive the launcher.
    auto game = ChildProcess::start({"/bin/sleep", "60"});
    ASSERT_TRUE(game) << game.error();

    std::vector<fs::path> inherited;
    // Each entry is a link naming what the descriptor refers to: a path for a file, or "socket:"
    // and a number for a socket.
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(game->id()) + "/fd")) {
        // A descriptor may close between the listing and the read; the error is dropped and an
        // empty path is recorded.
        std::error_code ignored;
        inherited.push_back(fs::read_symlink(entry.path(), ignored));
    }
    // Without this check an unreadable listing would let the loop below pass with nothing to look
    // at.
    EXPECT_FALSE(inherited.empty()) << "the test could not see the program's descriptors";
    for (const auto& target : inherited) {
        EXPECT_NE(target, lock_file());
        EXPECT_FALSE(target.string().starts_with("socket:")) << target;
    }

    first.release();
    // The started program is still running here, so the lock has to be free in spite of it.
    auto next = primary_probe();
}

TEST_F(SingleInstanceTest, ArgumentsAndFoldersThatAreNotUtf8ArriveByteForByte) {
    auto first = first_here();
    ASSERT_TRUE(first.start(received_.handler()));

    // Mixes valid UTF-8, an empty argument and sequences a strict decoder rejects. The last one
    // looks like the wrapper that carries raw bytes as base64, yet it is ordinary text and must
    // not be unwrapped.
    const std::vector<std::string> arguments{
        "quellan://play?token=abc",
        "",
        "gr\xc3\xbc\xc3\x9f dich \xf0\x9f\x8e\xae",  // valid UTF-8, up to four bytes
        "latin-1 \xe9t\xe9",
        "\xff\xfe",
        "\xc0\xaf",          // an overlong '/'
        "\xed\xa0\x80",      // a surrogate
        "\xf4\x90\x80\x80",  // past U+10FFFF
        "\xe2\x82",          // cut short
        R"({"base64":"QUJD"})",
    };
    // The folder travels in the same message, so it gets a byte that is not UTF-8 and a control
    // character too.
    const fs::path folder = dir_.path() / "saves \xff\x01";
    fs::create_directory(folder);
    {
        const WorkingFolder inside(folder);
        forward_with_probe(arguments);
    }
    const auto messages = received_.wait_for(1);
    ASSERT_EQ(messages.size(), 1u);
    // Compared in this process and not through a probe's output, which would have replaced the
    // invalid bytes.
    EXPECT_EQ(messages[0].arguments, probe_argv(arguments));
    EXPECT_EQ(messages[0].working_folder, fs::canonical(folder).string());
}

TEST_F(SingleInstanceTest, AConnectionFromAnotherUserIsIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto first = first_here();
    ASSERT_TRUE(first.start(received_.handler()));
    // Let the other user reach the socket, so that only the credential check
    // can keep its message out.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
    // Connecting to a Unix socket needs write permission on its file, and the folder above has to
    // be searchable.
    fs::permissions(socket(), fs::perms::all);

    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a copy of a threaded process.
    const std::string bytes = frame(message_json({"intruder"}, "/"));
    const sockaddr_un address = address_of(socket());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << system_text(errno);
    if (child == 0) {
        // Raw system calls only: the sanitizers' wrappers of socket calls may
        // wait on a lock that another thread of the parent held at fork time.
        ::syscall(SYS_alarm, 20);
        // The group goes first: once the user is no longer root, changing the group would be
        // refused.
        if (::syscall(SYS_setgid, NOBODY) != 0 || ::syscall(SYS_setuid, NOBODY) != 0) {
            ::_exit(10);
        }
        const long fd = ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) ::_exit(11);
        if (::syscall(SYS_connect, fd, &address, sizeof address) != 0) ::_exit(12);
        // The launcher may close the connection before the message is all
        // sent: that refusal (EPIPE, without the signal) is as good as silence.
        const long sent =
            ::syscall(SYS_sendto, fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, nullptr, 0);
        if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) ::_exit(0);
        if (sent != static_cast<long>(bytes.size())) ::_exit(13);
        // Reading one byte means the message was acknowledged, giving 14. An end of the connection
        // or an error gives 0, the expected result.
        char answer = 0;
        ::_exit(::syscall(SYS_read, fd, &answer, 1) == 1 ? 14 : 0);
    }
    int status = 0;
    // Collects the child's status; each exit code names the step that failed, as listed below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: no setuid, 11: no socket, 12: no connect, 13: no write, 14: answered";

    forward_with_probe({"own user"});
    // Exactly one message shows that the other user's was not handed over either, not just left
    // unanswered.
    const auto messages = received_.wait_for(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].arguments, probe_argv({"own user"}));
}

TEST_F(SingleInstanceTest, GarbageIsRefusedAndLaterMessagesStillArrive) {
    auto first = first_here();
    ASSERT_TRUE(first.start(received_.handler()));

    // The largest body accepted, 1048576 bytes; the cases use this size and one byte more.
    constexpr std::size_t LIMIT = 1 << 20;
    const std::string valid = message_json({"valid"}, "/");
    // Pads a valid message with spaces, which JSON allows, to `size` bytes.
    const auto padded = [&](std::size_t size) {
        return valid + std::string(size - valid.size(), ' ');
    };
    // Keeps the length bytes alone: 1048577 is 0, 16, 0, 1. The refusal has to come from the
    // length, since no body follows.
    const std::string huge_prefix = frame(padded(LIMIT + 1)).substr(0, 4);
    // The cases fall into three groups: lengths that are out of range or not met, bodies that are
    // not the expected JSON, and arguments in a faulty encoding.
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"zero length", std::string(4, '\0')},
        {"length above 1 MiB", frame(padded(LIMIT + 1))},
        {"largest length, nothing after", huge_prefix},
        {"all ones length", "\xff\xff\xff\xff"},
        {"half a length", "\0\0"},
        {"shorter than its length", frame(valid).substr(0, 10)},
        {"not JSON", frame("quellan://play")},
        {"JSON but not an object", frame(R"(["valid"])")},
        {"trailing text", frame(valid + " x")},
        {"arguments not a list", frame(R"({"arguments":"valid","workingFolder":"/"})")},
        {"an argument that is a number", frame(R"({"arguments":[1],"workingFolder":"/"})")},
        {"no working folder", frame(R"({"arguments":["valid"]})")},
        {"a folder that is null", frame(R"({"arguments":["valid"],"workingFolder":null})")},
        {"bad base64", frame(R"({"arguments":[{"base64":"QU=B"}],"workingFolder":"/"})")},
        {"base64 with bits past its last byte",
         frame(R"({"arguments":[{"base64":"QR=="}],"workingFolder":"/"})")},
        {"base64 beside another key",
         frame(R"({"arguments":[{"base64":"QUJD","x":1}],"workingFolder":"/"})")},
        {"raw bytes that are not UTF-8",
         frame("{\"arguments\":[\"\xff\"],\"workingFolder\":\"/\"}")},
    };
    for (const auto& garbage : refused) {
        SCOPED_TRACE(garbage.name);
        const Fd client = connect_to(socket());
        send_bytes(client, garbage.bytes);
        ::shutdown(client.get(), SHUT_WR);
        // The sending side is shut down first, so a short frame is seen as ended and not as slow.
        // The connection must then close without an answer.
        EXPECT_EQ(answer_of(client, LINE_WAIT), Answer::closed);
    }

    // The counterparts of the refusals: the largest allowed size, and bytes in base64, where an
    // empty text stands for an empty argument.
    const struct {
        const char* name;
        std::string json;
        std::vector<std::string> arguments;
    } accepted[] = {
        {"a message of exactly 1 MiB", padded(LIMIT), {"valid"}},
        {"bytes in base64",
         R"({"arguments":[{"base64":"/w=="},{"base64":""}],"workingFolder":"/"})",
         {"\xff", ""}},
    };
    for (const auto& message : accepted) {
        SCOPED_TRACE(message.name);
        const Fd client = connect_to(socket());
        send_bytes(client, frame(message.json));
        // Waiting for the answer before the next client connects fixes the order of the messages
        // checked below.
        EXPECT_EQ(answer_of(client, LINE_WAIT), Answer::acknowledged);
    }
    forward_with_probe({"after the garbage"});

    const auto messages = received_.wait_for(3);
    // Two accepted messages and the probe's make three; a refused one that reached the handler
    // would shift these.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], (InstanceMessage{{"valid"}, "/"}));
    EXPECT_EQ(messages[1], (InstanceMessage{{"\xff", ""}, "/"}));
    EXPECT_EQ(messages[2].arguments, probe_argv({"after the garbage"}));
}

TEST_F(SingleInstanceTest, ClientsThatStallAreDroppedAndDoNotHoldOthersSlow) {
    auto first = first_here();
    ASSERT_TRUE(first.start(received_.handler()));

    // Together they stall longer than a sender waits, so a sender gets through
    // only if they are served side by side.
    const std::string stalled_frame = frame(message_json({"never finished"}, "/"));
    // Keeps the connections open: closing one would end its stall and hide the case.
    std::vector<Fd> stalled;
    // Stalls at different points of the frame: before anything, inside the four length bytes,
    // right after them, and five bytes into the body.
    for (const std::size_t sent : {0, 2, 4, 9}) {
        stalled.push_back(connect_to(socket()));
        send_bytes(stalled.back(), stalled_frame.substr(0, sent));
    }

    forward_with_probe({"behind the stalled ones"});
    const auto messages = received_.wait_for(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].arguments, probe_argv({"behind the stalled ones"}));
    // A stalled client is not kept for good: the instance closes the connection by itself, without
    // an answer.
    for (const auto& client : stalled)
        EXPECT_EQ(answer_of(client, LINE_WAIT), Answer::closed);
}

TEST_F(SingleInstanceTest, AcquireFailsWithTheSystemsText) {
    const InstanceMessage self{{"larkspur"}, "/"};
    const struct {
        const char* name;
        fs::path folder;
        std::string error;
    } cases[] = {
        {"missing folder", dir_.path() / "missing", system_text(ENOENT)},
        {"socket name too long for the system", dir_.path() / std::string(120, 'x'),
         system_text(ENAMETOOLONG)},
    };
    // The long folder really exists, so the length of the socket's path is the one reason left to
    // fail. A Unix socket address on Linux has room for 108 bytes, and 120 are taken by this
    // folder's name alone.
    fs::create_directory(cases[1].folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto acquired = SingleInstance::acquire(IDENTIFIER, self, c.folder);
        ASSERT_FALSE(acquired);
        EXPECT_EQ(acquired.error(), c.error);
    }
}

// Only a second process sends its command line, and only as much of it as
// the hand-over takes: the first starts whatever it was given.
TEST_F(SingleInstanceTest, HugeArgumentsStartAFirstAndAreCutShortByASecond) {
    // 716800 bytes: one fits into a message of 1048576, two together, 1433600, do not.
    const std::string large(700 * 1024, 'a');
    auto acquired =
        SingleInstance::acquire(IDENTIFIER, {{"first", large, large, large}, "/"}, dir_.path());
    // Three large arguments exceed the limit of a hand-over, but a first process sends nothing and
    // so must not fail on them.
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_TRUE(std::holds_alternative<SingleInstance>(*acquired));
    auto& first = std::get<SingleInstance>(*acquired);
    ASSERT_TRUE(first.start(received_.handler()));

    const InstanceMessage huge{{"second", large, "quellan://play?token=abc", large}, "/home"};
    auto forwarded = SingleInstance::acquire(IDENTIFIER, huge, dir_.path());
    ASSERT_TRUE(forwarded) << forwarded.error();
    EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*forwarded));
    // Sent after the shortened one to show that the mark belongs to a single message and does not
    // stick.
    const InstanceMessage fitting{{"second", "x"}, "/home"};
    forwarded = SingleInstance::acquire(IDENTIFIER, fitting, dir_.path());
    ASSERT_TRUE(forwarded) << forwarded.error();

    const auto messages = received_.wait_for(2);
    ASSERT_EQ(messages.size(), 2u);
    // The first large argument and the link fit; the last would pass the limit and is left out
    // whole, not cut in the middle. The true marks the command line as cut short, which
    // DeepLinkFacility uses to ignore it.
    EXPECT_EQ(messages[0],
              (InstanceMessage{{"second", large, "quellan://play?token=abc"}, "/home", true}));
    EXPECT_EQ(messages[1], fitting) << "a whole command line is not marked";
}

TEST_F(SingleInstanceTest, AHandOverTheHandlerRefusesIsNotAnswered) {
    auto first = first_here();
    // Returning false refuses the message, so its sender gets no acknowledgement.
    ASSERT_TRUE(first.start([](InstanceMessage) { return false; }));
    auto second = probe({"refused"});
    // The probe must neither report success nor become first, since the lock is still held.
    EXPECT_EQ(second.read_line(1s), std::nullopt) << "a refused sender keeps trying";
    // Once the first lets go, the sender is the next first process.
    first.release();
    EXPECT_EQ(second.read_line(LINE_WAIT), "primary");
}

// A launcher that is closing stops taking hand-overs but holds the lock until
// its work has ended: senders wait, then start the next launcher.
TEST_F(SingleInstanceTest, StopAcceptingKeepsTheLockAndSendsSendersToTheNextFirst) {
    auto first = first_here();
    ASSERT_TRUE(first.start(received_.handler()));
    // Takes the socket away but leaves the lock, the opposite of a crash, where the lock goes and
    // the socket's file stays.
    first.stop_accepting();
    EXPECT_FALSE(fs::exists(socket()));
    auto second = probe({"while closing"});
    EXPECT_EQ(second.read_line(1s), std::nullopt) << "nobody takes it, nobody else is first";
    // Repeating the call must be harmless, and so must a release after it.
    first.stop_accepting();
    first.release();
    EXPECT_EQ(second.read_line(LINE_WAIT), "primary");
    // A count of 0 does not wait; it returns what has arrived, which must be nothing, as the
    // sender became first instead.
    EXPECT_TRUE(received_.wait_for(0).empty());
}

TEST_F(SingleInstanceTest, WithoutAFolderTheInstanceFolderIsUsed) {
    // Points the default lookup at the test's folder, so that no files are left in the user's real
    // runtime folder.
    const Environment runtime("XDG_RUNTIME_DIR", dir_.path().string());
    const std::string identifier = "larkspur-test-" + std::to_string(::getpid());
    auto acquired = SingleInstance::acquire(identifier, {{"larkspur"}, "/"});
    ASSERT_TRUE(acquired) << acquired.error();
    EXPECT_TRUE(std::holds_alternative<SingleInstance>(*acquired));
    EXPECT_TRUE(fs::is_socket(dir_.path() / (identifier + ".sock")));
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / (identifier + ".lock")));
}

// ---- instance_folder --------------------------------------------------------

class SingleInstanceFolderTest : public testing::Test {
protected:
    // Unique per test and case, so that tests running at once never share the
    // fallback under /tmp.
    std::string identifier(int index) const {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        return std::string("larkspur-test-") + test->name() + "-" + std::to_string(::getpid()) +
               "-" + std::to_string(index);
    }
    // Repeats the rule instance_folder is expected to follow: identifier, a dash and the user's
    // number, under /tmp.
    static fs::path fallback(const std::string& identifier) {
        return fs::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
    }

    // Runs after a failed ASSERT as well. Errors are ignored because some paths were never
    // created, and remove_all deletes a symbolic link itself, not the folder behind it.
    void TearDown() override {
        for (const auto& path : made_) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    }

    std::vector<fs::path> made_;  // fallbacks under /tmp to remove afterwards
    TempDir dir_;
};

TEST_F(SingleInstanceFolderTest, TheRuntimeFolderIsUsedOnlyWhenItIsAnAbsoluteFolderOfThisUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const fs::path others = dir_.path() / "others";
    fs::create_directory(others);
    ASSERT_EQ(::chown(others.c_str(), NOBODY, NOBODY), 0);
    std::ofstream(dir_.path() / "file") << "not a folder";
    ::symlink(dir_.path().c_str(), (dir_.path() / "link").c_str());

    // The used flag tells whether the runtime folder itself must be returned; where it is false,
    // the fallback must be created instead.
    const struct {
        const char* name;
        std::optional<std::string> runtime;
        bool used;
    } cases[] = {
        {"this user's folder", dir_.path().string(), true},
        {"a link to this user's folder", (dir_.path() / "link").string(), true},
        {"unset", std::nullopt, false},
        {"empty", "", false},
        {"relative", "run/user", false},
        {"missing", (dir_.path() / "missing").string(), false},
        {"a file", (dir_.path() / "file").string(), false},
        {"another user's folder", others.string(), false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Environment runtime("XDG_RUNTIME_DIR", c.runtime);
        const std::string id = identifier(index++);
        // Noted before the call, so that the folder is removed even if a check ends the test
        // early.
        made_.push_back(fallback(id));
        const auto folder = instance_folder(id);
        ASSERT_TRUE(folder) << folder.error();
        if (c.used) {
            // The folder comes back as it was given: a link is accepted but not resolved.
            EXPECT_EQ(*folder, fs::path(*c.runtime));
            // A usable runtime folder must not leave a needless fallback behind.
            EXPECT_FALSE(fs::exists(fallback(id)));
        } else {
            EXPECT_EQ(*folder, fallback(id));
            // lstat does not follow links, so a link to a folder would fail the check below.
            struct stat status {};
            ASSERT_EQ(::lstat(folder->c_str(), &status), 0);
            EXPECT_TRUE(S_ISDIR(status.st_mode));
            // The folder holds the lock and the socket, so nobody but its owner may have access.
            EXPECT_EQ(status.st_mode & 0777, 0700u);
            EXPECT_EQ(status.st_uid, ::geteuid());
        }
    }
}

TEST_F(SingleInstanceFolderTest, AnExistingFallbackIsUsedOnlyWhenPrivateToThisUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    const Environment runtime("XDG_RUNTIME_DIR", std::nullopt);
    // Builds a maker for each case, copying mode and owner into it. An ASSERT inside ends just the
    // maker, not the test.
    const auto folder_with = [](mode_t mode, uid_t owner) {
        return [=](const fs::path& path) {
            ASSERT_EQ(::mkdir(path.c_str(), mode), 0);
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);  // past the umask
            ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        };
    };
    const fs::path private_target = dir_.path() / "target";
    fs::create_directory(private_target);
    // The target meets all the demands by itself, so the refusal of that case can come from
    // nothing but the link.
    fs::permissions(private_target, fs::perms::owner_all, fs::perm_options::replace);
    // Each case except the last two varies the mode or the owner of a real folder; those put a
    // link and a file in its place.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool used;
    } cases[] = {
        {"private to this user", folder_with(0700, ::geteuid()), true},
        {"owned by another user", folder_with(0700, NOBODY), false},
        {"readable by the group", folder_with(0740, ::geteuid()), false},
        {"searchable by others", folder_with(0701, ::geteuid()), false},
        {"writable by all", folder_with(0777, ::geteuid()), false},
        {"a link to a private folder",
         [&](const fs::path& path) { fs::create_directory_symlink(private_target, path); }, false},
        {"a file", [](const fs::path& path) { std::ofstream(path) << "x"; }, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = identifier(index++);
        made_.push_back(fallback(id));
        // Has to come before the call, so that instance_folder finds something already there under
        // the name it would use.
        c.make(fallback(id));
        struct stat before {};
        ASSERT_EQ(::lstat(fallback(id).c_str(), &before), 0);

        const auto folder = instance_folder(id);
        if (c.used) {
            ASSERT_TRUE(folder) << folder.error();
            EXPECT_EQ(*folder, fallback(id));
        } else {
            ASSERT_FALSE(folder) << *folder;
            EXPECT_EQ(folder.error(),
                      fallback(id).string() + " is not a private folder of this user");
        }
        // Refusing must not repair: mode and owner are compared with those taken before the call,
        // of the entry itself and not of a link's target.
        struct stat after {};
        ASSERT_EQ(::lstat(fallback(id).c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "left as it was";
        EXPECT_EQ(after.st_uid, before.st_uid) << "left as it was";
    }
}

TEST_F(SingleInstanceFolderTest, IdentifiersThatAreNotOneNameAreRefused) {
    const Environment runtime("XDG_RUNTIME_DIR", std::nullopt);
    // These would name no folder, the wrong folder or a nested one. The last needs its length
    // given, as the zero byte would otherwise end the text after "a".
    for (const std::string_view id :
         {std::string_view(""), std::string_view("."), std::string_view(".."),
          std::string_view("a/b"), std::string_view("a\0b", 3)}) {
        SCOPED_TRACE(std::string(id));
        const auto folder = instance_folder(id);
        ASSERT_FALSE(folder) << *folder;
        EXPECT_EQ(folder.error(), system_text(EINVAL));
    }
}

}  // namespace
}  // namespace larkspur::shell
