#include "support/nginx_server.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scripted_server.hpp"

#ifndef LARKSPUR_NGINX
#define LARKSPUR_NGINX "/usr/sbin/nginx"
#endif

namespace larkspur::fixtures {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int MAX_START_ATTEMPTS = 5;
constexpr auto START_TIMEOUT = 10s;
constexpr auto STOP_GRACE = 5s;
constexpr std::string_view SYNC_PATH = "/.larkspur-log-sync";

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A double-quoted nginx configuration string.
std::string config_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string make_config(const fs::path& dir, const fs::path& root, std::uint16_t port,
                        std::string_view extra_locations, const std::optional<TlsIdentity>& tls,
                        std::uint16_t tls_port, std::string http_directives) {
    auto in_dir = [&dir](std::string_view name) { return config_string((dir / name).string()); };
    std::string conf;
    conf += "# Written by larkspur::fixtures::NginxServer.\n";
    conf += "master_process off;\n";
    conf += "worker_processes 1;\n";
    // Only meaningful with a master process, but harmless: keeps the server
    // able to read 0700 folders should someone turn the master process on.
    if (::geteuid() == 0) conf += "user root;\n";
    conf += "pid " + in_dir("nginx.pid") + ";\n";
    conf += "lock_file " + in_dir("nginx.lock") + ";\n";
    conf += "error_log " + in_dir("error.log") + " warn;\n";
    conf += "events { worker_connections 512; }\n";
    conf += "http {\n";
    conf += "    default_type application/octet-stream;\n";
    conf += "    sendfile on;\n";
    conf += "    gzip off;\n";
    conf += "    keepalive_timeout 60s;\n";
    conf += "    client_body_temp_path " + in_dir("client_body_temp") + ";\n";
    conf += "    proxy_temp_path " + in_dir("proxy_temp") + ";\n";
    conf += "    fastcgi_temp_path " + in_dir("fastcgi_temp") + ";\n";
    conf += "    uwsgi_temp_path " + in_dir("uwsgi_temp") + ";\n";
    conf += "    scgi_temp_path " + in_dir("scgi_temp") + ";\n";
    // Tab-separated; with escape=default nginx writes any tab, quote, backslash
    // or non-ASCII byte inside a value as \xHH, so a literal tab only separates.
    conf +=
        "    log_format larkspur escape=default "
        "\"$request_method\\t$request_uri\\t$status\\t$body_bytes_sent\\t"
        "$http_range\\t$http_user_agent\\t$http_accept_encoding\";\n";
    // No buffer: each line is written when its request finishes.
    conf += "    access_log " + in_dir("access.log") + " larkspur;\n";
    for (auto at = http_directives.find("@DIR@"); at != std::string::npos;
         at = http_directives.find("@DIR@", at))
        http_directives.replace(at, 5, dir.string());
    conf += http_directives + "\n";
    conf += "    server {\n";
    conf += "        listen 127.0.0.1:" + std::to_string(port) + ";\n";
    if (tls) {
        conf += "        listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\n";
        conf += "        ssl_certificate " + config_string(tls->certificate.string()) + ";\n";
        conf += "        ssl_certificate_key " + config_string(tls->key.string()) + ";\n";
    }
    conf += "        server_name 127.0.0.1;\n";
    conf += "        root " + config_string(root.string()) + ";\n";
    conf += "        location = " + std::string(SYNC_PATH) + " { access_log off; return 204; }\n";
    conf += "        # extra locations from the test\n";
    conf += std::string(extra_locations) + "\n";
    conf += "    }\n";
    conf += "}\n";
    return conf;
}

std::optional<pid_t> read_pid(const fs::path& path) {
    std::string text = read_file(path);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc{} || pid <= 0) return std::nullopt;
    return pid;
}

// Starts `argv` with stdin from /dev/null and stdout/stderr into `output`.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& args,
                                        const fs::path& output) {
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string output_path = output.string();
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Child: async-signal-safe calls only.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (in < 0 || out < 0) ::_exit(126);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

std::string describe_exit(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

// Undoes nginx's escape=default: \xHH becomes the byte HH.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned value = 0;
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
            if (ec == std::errc{} && end == text.data() + i + 4) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<std::string> header_field(std::string_view text) {
    if (text == "-") return std::nullopt;
    return unescape(text);
}

std::optional<AccessLogEntry> parse_log_line(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        std::size_t tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    if (fields.size() != 7) return std::nullopt;
    AccessLogEntry entry;
    entry.method = unescape(fields[0]);
    entry.uri = unescape(fields[1]);
    auto parse_number = [](std::string_view text, auto& value) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc{} && end == text.data() + text.size();
    };
    if (!parse_number(fields[2], entry.status) || !parse_number(fields[3], entry.body_bytes_sent)) {
        return std::nullopt;
    }
    entry.range = header_field(fields[4]);
    entry.user_agent = header_field(fields[5]);
    entry.accept_encoding = header_field(fields[6]);
    return entry;
}

}  // namespace

// A port that was free a moment ago. nginx must be told the number before it
// binds, so another process may take it in between: start() then retries.
std::expected<std::uint16_t, std::string> free_port() {
    Socket socket;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (socket.get() < 0 ||
        ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(std::string("cannot find a free port: ") + std::strerror(errno));
    }
    return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
    Socket socket;
    sockaddr_in address = loopback(port);
    return socket.get() >= 0 &&
           ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void PrintTo(const AccessLogEntry& entry, std::ostream* out) {
    auto optional = [](const std::optional<std::string>& value) {
        return value ? ::testing::PrintToString(*value) : std::string("nullopt");
    };
    *out << "{" << entry.method << " " << ::testing::PrintToString(entry.uri) << " -> "
         << entry.status << ", " << entry.body_bytes_sent << " bytes, range "
         << optional(entry.range) << ", user agent " << optional(entry.user_agent)
         << ", accept-encoding " << optional(entry.accept_encoding) << "}";
}

NginxServer::NginxServer(TempDir dir, std::filesystem::path root)
    : dir_(std::move(dir)), root_(std::move(root)) {}

NginxServer::NginxServer(NginxServer&& other) noexcept
    : dir_(std::move(other.dir_)),
      root_(std::move(other.root_)),
      pid_(std::exchange(other.pid_, -1)),
      port_(other.port_),
      tls_port_(other.tls_port_) {}

NginxServer& NginxServer::operator=(NginxServer&& other) noexcept {
    if (this != &other) {
        stop();
        dir_ = std::move(other.dir_);
        root_ = std::move(other.root_);
        pid_ = std::exchange(other.pid_, -1);
        port_ = other.port_;
        tls_port_ = other.tls_port_;
    }
    return *this;
}

NginxServer::~NginxServer() {
    stop();
}

std::expected<NginxServer, std::string> NginxServer::start(std::filesystem::path root,
                                                           std::string extra_locations,
                                                           std::uint16_t fixed_port,
                                                           std::optional<TlsIdentity> tls) {
    return start_with(std::move(root), std::move(extra_locations), fixed_port, std::move(tls), {});
}

std::expected<NginxServer, std::string> NginxServer::start_slice_cache(std::uint16_t origin) {
    const std::string origin_address = "127.0.0.1:" + std::to_string(origin);
    return start_with(fs::temp_directory_path(),
                      "        location / {\n"
                      "            slice 1m;\n"
                      "            proxy_cache releases;\n"
                      "            proxy_cache_key $uri$is_args$args$slice_range;\n"
                      "            proxy_set_header Range $slice_range;\n"
                      "            proxy_cache_valid 200 206 1h;\n"
                      "            proxy_http_version 1.1;\n"
                      "            proxy_pass http://" +
                          origin_address +
                          ";\n"
                          "        }\n",
                      0, std::nullopt,
                      "    proxy_cache_path \"@DIR@/cache\" levels=1:2 keys_zone=releases:1m "
                      "use_temp_path=off;\n");
}

std::expected<NginxServer, std::string> NginxServer::start_with(std::filesystem::path root,
                                                                std::string extra_locations,
                                                                std::uint16_t fixed_port,
                                                                std::optional<TlsIdentity> tls,
                                                                std::string http_directives) {
    std::error_code ec;
    root = fs::absolute(root, ec);
    if (ec) return std::unexpected("bad root folder: " + ec.message());
    if (root.string().find_first_of("$\n") != std::string::npos) {
        return std::unexpected("nginx cannot serve a root whose path holds '$' or a newline");
    }

    std::optional<TempDir> dir;
    try {
        dir.emplace("larkspur-nginx");
    } catch (const std::exception& e) {
        return std::unexpected(std::string("cannot make nginx's folder: ") + e.what());
    }
    NginxServer server(std::move(*dir), root);

    std::string last_error = "nginx did not start";
    for (int attempt = 0; attempt < MAX_START_ATTEMPTS; ++attempt) {
        auto port =
            fixed_port != 0 ? std::expected<std::uint16_t, std::string>(fixed_port) : free_port();
        if (!port) return std::unexpected(port.error());
        server.port_ = *port;
        if (tls) {
            auto tls_port = free_port();
            if (!tls_port) return std::unexpected(tls_port.error());
            server.tls_port_ = *tls_port;
        }
        {
            std::ofstream conf(server.file("nginx.conf"), std::ios::binary | std::ios::trunc);
            conf << make_config(server.dir_.path(), root, *port, extra_locations, tls,
                                server.tls_port_, http_directives);
            if (!conf.flush()) return std::unexpected("cannot write nginx.conf");
        }
        fs::remove(server.file("error.log"), ec);
        fs::remove(server.file("nginx.pid"), ec);

        auto pid = spawn({LARKSPUR_NGINX, "-p", server.dir_.path().string() + "/", "-c",
                          server.file("nginx.conf").string(), "-e",
                          server.file("error.log").string(), "-g", "daemon off;"},
                         server.file("stderr.log"));
        if (!pid) return std::unexpected(pid.error());
        server.pid_ = *pid;

        const auto deadline = Clock::now() + START_TIMEOUT;
        bool exited = false;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(server.pid_, &status, WNOHANG) == server.pid_) {
                server.pid_ = -1;
                exited = true;
                last_error = "nginx " + describe_exit(status) + ":\n" + server.error_log();
                break;
            }
            // nginx writes its pid file after it has bound its port, so a port
            // that accepts connections from then on is this nginx's.
            if (read_pid(server.file("nginx.pid")) == server.pid_ &&
                accepts_connections(server.port_)) {
                return server;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (!exited) {
            server.stop();
            return std::unexpected("nginx did not accept connections within " +
                                   std::to_string(START_TIMEOUT.count()) + " s:\n" +
                                   server.error_log());
        }
        // Someone took the port between free_port() and nginx's bind: retry.
        if (fixed_port != 0 || last_error.find("Address already in use") == std::string::npos)
            break;
    }
    return std::unexpected(last_error);
}

std::string NginxServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string NginxServer::https_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + std::string(path);
}

std::vector<AccessLogEntry> NginxServer::access_log() const {
    if (pid_ > 0) {
        // nginx handles one event at a time in its single process, and writes a
        // request's log line in the same step as its last response bytes. Once
        // this request is answered, every response the test has read in full is
        // therefore logged. Errors do not matter here.
        auto ignored = raw_http_exchange(
            port_, "GET " + std::string(SYNC_PATH) + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 5s);
        (void)ignored;
    }
    std::vector<AccessLogEntry> entries;
    std::string text = read_file(file("access.log"));
    std::string_view rest = text;
    while (true) {
        std::size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) break;  // no line or one still being written
        std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline + 1);
        if (auto entry = parse_log_line(line)) {
            entries.push_back(std::move(*entry));
        } else {
            ADD_FAILURE() << "unexpected nginx access log line: " << line;
        }
    }
    return entries;
}

std::vector<AccessLogEntry> NginxServer::wait_for_access_log(
    std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        auto entries = access_log();
        if (entries.size() >= count || Clock::now() >= deadline) return entries;
        std::this_thread::sleep_for(20ms);
    }
}

std::string NginxServer::error_log() const {
    std::string text = read_file(file("error.log"));
    std::string output = read_file(file("stderr.log"));
    if (!output.empty()) text += "[stderr]\n" + output;
    return text;
}

void NginxServer::stop() noexcept {
    if (pid_ <= 0) return;
    const pid_t pid = std::exchange(pid_, -1);
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + STOP_GRACE;
    while (Clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        ::usleep(5000);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace larkspur::fixtures
