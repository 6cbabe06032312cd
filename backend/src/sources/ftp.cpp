#include "sources/ftp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/unique_fd.h"
#include "http/client.h"

namespace vidloom::sources {
namespace {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The most a reader takes from a data connection in one receive.
constexpr size_t PIECE = 64 * 1024;
// A reply or listing line longer than this is not an FTP server talking.
constexpr size_t MAX_LINE = 64 * 1024;

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslCtx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;
using SslSession = std::unique_ptr<SSL_SESSION, SessionFree>;

std::string errno_text(int code) { return std::strerror(code); }

// The oldest queued OpenSSL error as text (the queue is emptied).
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "TLS failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool holds_line_break(std::string_view s) { return s.find_first_of("\r\n", 0) != std::string_view::npos; }
bool holds_control_break(std::string_view s) { return holds_line_break(s) || s.find('\0') != std::string_view::npos; }

std::optional<int64_t> parse_count(std::string_view s) {
    s = s.substr(0, s.find_last_not_of(" \t") + 1);
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoll(std::string(s));
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A socket, with TLS on top once start_tls has run. Every wait is bounded.
class Channel {
public:
    Channel() = default;
    Channel(core::UniqueFd fd, Millis timeout) : fd_(std::move(fd)), timeout_(timeout) {}

    static Channel connect(const sockaddr* address, socklen_t length, Millis timeout) {
        core::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) throw IoError("cannot make a socket: " + errno_text(errno));
        if (::connect(fd.get(), address, length) != 0) {
            if (errno != EINPROGRESS) throw IoError(errno_text(errno));
            pollfd p{fd.get(), POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) throw IoError("connection timed out");
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0) throw IoError(errno_text(error));
        }
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
        // Blocking from here on, but never for longer than the time-out: a peer that stops answering in the
        // middle of a TLS record or a send is given up like one that sends nothing.
        timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return Channel(std::move(fd), timeout);
    }

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    SSL* ssl() const { return ssl_.get(); }

    void start_tls(SSL_CTX* ctx, const std::string& host, SSL_SESSION* resume) {
        ssl_.reset(SSL_new(ctx));
        if (!ssl_) throw IoError("TLS: " + openssl_error());
        SSL_set_fd(ssl_.get(), fd_.get());
        in6_addr ignored;
        const bool literal =
            ::inet_pton(AF_INET, host.c_str(), &ignored) == 1 || ::inet_pton(AF_INET6, host.c_str(), &ignored) == 1;
        // The certificate must name the host we were told to reach: its address, or its name.
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        // Data connections resume the control connection's session: many servers insist, as proof that the
        // data connection comes from the same client.
        if (resume) SSL_set_session(ssl_.get(), resume);
        const auto deadline = Clock::now() + timeout_;
        while (true) {
            ERR_clear_error();
            const int done = SSL_connect(ssl_.get());
            if (done == 1) return;
            const int error = SSL_get_error(ssl_.get(), done);
            if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && Clock::now() < deadline) continue;
            const long verified = SSL_get_verify_result(ssl_.get());
            std::string reason = verified != X509_V_OK ? std::string("certificate verification failed: ") +
                                                             X509_verify_cert_error_string(verified)
                                                       : openssl_error();
            if (error == SSL_ERROR_SYSCALL && reason == "TLS failure") reason = "the server closed the connection";
            ssl_.reset();
            throw IoError("TLS handshake failed: " + reason);
        }
    }

    // Up to n bytes; 0 at the end of the stream. Throws IoError when nothing came within the time-out.
    size_t recv(char* buffer, size_t n) { return recv(buffer, n, timeout_); }
    size_t recv(char* buffer, size_t n, Millis timeout) {
        const auto deadline = Clock::now() + std::min(timeout, timeout_);
        while (true) {
            if (!ssl_ || SSL_pending(ssl_.get()) == 0) wait_readable(deadline);
            if (ssl_) {
                ERR_clear_error();
                const int got = SSL_read(ssl_.get(), buffer, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
                if (got > 0) return static_cast<size_t>(got);
                const int error = SSL_get_error(ssl_.get(), got);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    if (Clock::now() >= deadline) throw IoError("timed out");
                    continue;
                }
                if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) throw IoError("timed out");
                    if (errno == 0) return 0;
                    throw IoError(errno_text(errno));
                }
                throw IoError("TLS: " + openssl_error());
            }
            const ssize_t got = ::recv(fd_.get(), buffer, n, 0);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) throw IoError("timed out");
            throw IoError(errno_text(errno));
        }
    }

    void send_all(std::string_view data) {
        while (!data.empty()) {
            if (ssl_) {
                ERR_clear_error();
                const int sent = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
                if (sent <= 0) throw IoError("TLS: " + openssl_error());
                data.remove_prefix(static_cast<size_t>(sent));
                continue;
            }
            const ssize_t sent = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                throw IoError(errno == EAGAIN ? "timed out" : errno_text(errno));
            }
            data.remove_prefix(static_cast<size_t>(sent));
        }
    }

    // An orderly close says goodbye on TLS; otherwise the connection is just cut.
    void close(bool orderly) {
        if (ssl_ && orderly) SSL_shutdown(ssl_.get());
        ssl_.reset();
        fd_.reset();
    }

private:
    void wait_readable(Clock::time_point deadline) const {
        while (true) {
            const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
            if (left <= 0) throw IoError("timed out");
            pollfd p{fd_.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready > 0) return;
            if (ready < 0 && errno != EINTR) throw IoError(errno_text(errno));
        }
    }

    core::UniqueFd fd_;
    Ssl ssl_;  // declared after fd_: released before the socket closes
    Millis timeout_{30000};
};

struct Reply {
    int code = 0;
    std::string text;  // the reply's lines, joined by blanks
    bool positive() const { return code >= 100 && code < 400; }
};

// A reply that is not one of the answers the command may have.
class UnexpectedReply : public IoError {
public:
    UnexpectedReply(const std::string& what, const Reply& reply) : IoError(what + ": " + reply.text), reply_(reply) {}
    const Reply& reply() const { return reply_; }

private:
    Reply reply_;
};

// A failure already told in full ("FTP host:port: what happened"), passed on as it is.
class FtpError : public IoError {
public:
    using IoError::IoError;
};

// A line that is no FTP reply at all.
class GarbledReply : public IoError {
public:
    using IoError::IoError;
};

}  // namespace

// The control connection: commands out, replies in.
struct FtpControl {
    Channel channel;
    std::string buffer;
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    // A transfer was started whose closing reply has not been read yet.
    bool transfer_open = false;

    std::string read_line(Millis timeout) {
        const auto deadline = Clock::now() + timeout;
        while (true) {
            const auto end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (buffer.size() > MAX_LINE) throw GarbledReply("a reply line without end");
            const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
            if (left.count() <= 0) throw IoError("timed out");
            char chunk[4096];
            const size_t got = channel.recv(chunk, sizeof chunk, left);
            if (got == 0) throw IoError("the server closed the connection");
            buffer.append(chunk, got);
        }
    }

    Reply read_reply(Millis timeout) {
        std::string line = read_line(timeout);
        auto code_of = [](std::string_view l) {
            if (l.size() < 3 || !std::all_of(l.begin(), l.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
                return -1;
            return std::stoi(std::string(l.substr(0, 3)));
        };
        Reply reply;
        reply.code = code_of(line);
        if (reply.code < 100 || reply.code > 599) throw GarbledReply("not an FTP reply: " + line.substr(0, 80));
        reply.text = line;
        if (line.size() > 3 && line[3] == '-') {
            // A multi-line reply ends with the same code followed by a blank.
            const std::string last = line.substr(0, 3) + " ";
            while (true) {
                line = read_line(timeout);
                reply.text += " " + line;
                if (line.starts_with(last) || line == last.substr(0, 3)) break;
            }
        }
        return reply;
    }

    Reply command(const std::string& line, Millis timeout) {
        // Never reached with a line break (names and settings are checked first); a last guard all the same.
        if (holds_control_break(line)) throw PermissionError("an FTP command may not hold a line break");
        channel.send_all(line + "\r\n");
        return read_reply(timeout);
    }
};

struct FtpSource::Shared {
    FtpOptions options;
    std::string root;   // without outer "/"
    std::string where;  // "host:port", for messages
    std::mutex lock;    // held for every exchange on the control connection
    std::unique_ptr<FtpControl> idle;
    SslCtx ctx;
    bool no_epsv = false;  // the server answered EPSV with "unknown command": PASV from then on
    bool no_mlsd = false;  // likewise for MLSD: LIST from then on

    FtpError failure(const std::string& what) const { return FtpError("FTP " + where + ": " + what); }

    SSL_CTX* tls_context() {
        if (ctx) return ctx.get();
        SslCtx made(SSL_CTX_new(TLS_client_method()));
        if (!made) throw failure("TLS: " + openssl_error());
        SSL_CTX_set_min_proto_version(made.get(), TLS1_2_VERSION);
        SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_options(made.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        // The same authorities as every other TLS client of the server.
        const auto trust = http::trust_locations();
        if (!trust.ca_file && !trust.ca_dir) {
            SSL_CTX_set_default_verify_paths(made.get());
        } else if (SSL_CTX_load_verify_locations(made.get(), trust.ca_file ? trust.ca_file->c_str() : nullptr,
                                                 trust.ca_dir ? trust.ca_dir->c_str() : nullptr) != 1) {
            throw failure("cannot load the trusted certificates: " + openssl_error());
        }
        // Sessions are kept on each connection, for its data connections to resume.
        SSL_CTX_set_session_cache_mode(made.get(), SSL_SESS_CACHE_CLIENT);
        ctx = std::move(made);
        return ctx.get();
    }

    std::unique_ptr<FtpControl> connect() {
        const Millis timeout = options.timeout;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const std::string port = std::to_string(options.port);
        const int resolved = ::getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
        if (resolved != 0) throw failure(std::string("cannot resolve the host: ") + ::gai_strerror(resolved));
        std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
        auto control = std::make_unique<FtpControl>();
        std::string last_error = "no address";
        for (const addrinfo* a = addresses.get(); a && !control->channel; a = a->ai_next) {
            try {
                control->channel = Channel::connect(a->ai_addr, a->ai_addrlen, timeout);
                std::memcpy(&control->peer, a->ai_addr, a->ai_addrlen);
                control->peer_length = a->ai_addrlen;
            } catch (const IoError& e) {
                last_error = e.what();
            }
        }
        if (!control->channel) throw failure("cannot connect: " + last_error);

        try {
            Reply greeting = control->read_reply(timeout);
            while (greeting.code >= 100 && greeting.code < 200) greeting = control->read_reply(timeout);
            if (greeting.code != 220) throw UnexpectedReply("refused", greeting);
            if (options.tls) {
                const Reply auth = control->command("AUTH TLS", timeout);
                if (auth.code != 234) throw UnexpectedReply("the server refused TLS (AUTH TLS)", auth);
                control->channel.start_tls(tls_context(), options.host, nullptr);
            }
            Reply login = control->command("USER " + options.username, timeout);
            if (login.code == 331 || login.code == 332) login = control->command("PASS " + options.password, timeout);
            if (login.code != 230 && login.code != 202) throw UnexpectedReply("login failed", login);
            if (options.tls) {
                const Reply pbsz = control->command("PBSZ 0", timeout);
                if (!pbsz.positive()) throw UnexpectedReply("PBSZ 0", pbsz);
                const Reply prot = control->command("PROT P", timeout);
                if (!prot.positive()) throw UnexpectedReply("the server refused protected transfers (PROT P)", prot);
            }
            // Names travel as UTF-8; servers that speak it anyway answer yes or no, both are fine.
            control->command("OPTS UTF8 ON", timeout);
        } catch (const FtpError&) {
            throw;
        } catch (const IoError& e) {
            throw failure(e.what());
        }
        return control;
    }

    // The idle control connection, probed with NOOP; a new one when there is none or it does not answer.
    // The caller holds the lock.
    FtpControl& conn() {
        if (idle) {
            try {
                if (idle->transfer_open) {
                    // The closing reply of the transfer a reader left (complete, or cut short by the reader).
                    idle->read_reply(options.settle_timeout);
                    idle->transfer_open = false;
                }
                const Reply noop = idle->command("NOOP", options.timeout);
                if (noop.code >= 200 && noop.code < 300) return *idle;
            } catch (const IoError& e) {
                log::get("ftp")->debug("FTP {}: the control connection does not answer ({}); connecting anew", where,
                                       e.what());
            }
            idle.reset();  // dropped without QUIT: it is not answering properly anyway
        }
        idle = connect();
        return *idle;
    }

    void give_back(std::unique_ptr<FtpControl> control) {
        std::lock_guard guard(lock);
        if (!idle) idle = std::move(control);
    }

    // A passive data connection to the server we talk to. The address in a PASV reply is not used: a server
    // could name another host (bounce attacks), so the data connection goes where the control connection goes.
    Channel open_passive(FtpControl& control) {
        int port = -1;
        if (!no_epsv) {
            const Reply epsv = control.command("EPSV", options.timeout);
            if (epsv.code == 229) {
                const auto open = epsv.text.find('(');
                if (open != std::string::npos && open + 4 < epsv.text.size()) {
                    const char delimiter = epsv.text[open + 1];
                    const auto start = open + 4;
                    const auto end = epsv.text.find(delimiter, start);
                    if (end != std::string::npos)
                        port = static_cast<int>(parse_count(epsv.text.substr(start, end - start)).value_or(-1));
                }
                if (port <= 0 || port > 65535) throw UnexpectedReply("cannot read the EPSV reply", epsv);
            } else if (epsv.code >= 500) {
                no_epsv = true;
            } else {
                throw UnexpectedReply("EPSV", epsv);
            }
        }
        if (port < 0) {
            const Reply pasv = control.command("PASV", options.timeout);
            if (pasv.code != 227) throw UnexpectedReply("passive mode refused (PASV)", pasv);
            std::vector<int> numbers;
            size_t i = pasv.text.find_first_of("0123456789", 4);
            while (i != std::string::npos && i < pasv.text.size() && numbers.size() < 6) {
                const size_t end = pasv.text.find_first_not_of("0123456789", i);
                numbers.push_back(static_cast<int>(
                    parse_count(pasv.text.substr(i, end == std::string::npos ? std::string::npos : end - i))
                        .value_or(-1)));
                if (end == std::string::npos || pasv.text[end] != ',') break;
                i = end + 1;
            }
            if (numbers.size() != 6 || numbers[4] < 0 || numbers[4] > 255 || numbers[5] < 0 || numbers[5] > 255)
                throw UnexpectedReply("cannot read the PASV reply", pasv);
            port = numbers[4] * 256 + numbers[5];
        }
        sockaddr_storage address = control.peer;
        if (address.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
        } else {
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
        }
        try {
            return Channel::connect(reinterpret_cast<sockaddr*>(&address), control.peer_length, options.timeout);
        } catch (const IoError& e) {
            throw IoError(std::string("cannot open the data connection: ") + e.what());
        }
    }

    // Protects the data connection when the control connection is protected.
    void secure(Channel& data, FtpControl& control) {
        if (!options.tls) return;
        SslSession session(SSL_get1_session(control.channel.ssl()));
        data.start_tls(tls_context(), options.host, session.get());
    }

    // The text of a listing, or nullopt when the server does not know the command (500, 502, 504, or a reply
    // that is no answer to it). Any other refusal fails: a folder that is not there (550) must never read as an
    // empty one. The caller holds the lock.
    std::optional<std::string> listing(FtpControl& control, const std::string& command) {
        const Reply type = control.command("TYPE A", options.timeout);
        if (!type.positive()) throw UnexpectedReply("TYPE A", type);
        Channel data = open_passive(control);
        Reply started;
        try {
            started = control.command(command, options.timeout);
        } catch (const GarbledReply&) {
            return std::nullopt;
        }
        if (started.code == 500 || started.code == 502 || started.code == 504) return std::nullopt;
        if (started.code >= 400) throw UnexpectedReply(command, started);
        if (started.code >= 200) return std::nullopt;  // no transfer: not an answer we can use
        secure(data, control);
        std::string text;
        char chunk[PIECE];
        while (true) {
            const size_t got = data.recv(chunk, sizeof chunk);
            if (got == 0) break;
            text.append(chunk, got);
        }
        data.close(true);
        const Reply done = control.read_reply(options.timeout);
        if (done.code < 200 || done.code >= 300) throw UnexpectedReply(command, done);
        return text;
    }

    std::vector<FtpListed> list_path(const std::string& path) {
        std::lock_guard guard(lock);
        try {
            FtpControl& control = conn();
            std::optional<std::string> text;
            if (!no_mlsd) {
                text = listing(control, "MLSD " + path);
                no_mlsd = !text;
            }
            const bool machine = text.has_value();
            if (!text) {
                // LIST takes its argument as a pattern on many servers (brackets and stars in folder names) and
                // lists nothing, successfully, for a folder that is not there: the folder is entered first, then
                // listed without an argument.
                const Reply cwd = control.command("CWD " + path, options.timeout);
                if (cwd.code < 200 || cwd.code >= 300) throw UnexpectedReply("cannot enter " + path, cwd);
                text = listing(control, "LIST");
                if (!text) throw failure("cannot list " + path + ": the server has neither MLSD nor LIST");
            }
            std::vector<FtpListed> out;
            size_t start = 0;
            while (start < text->size()) {
                size_t end = text->find('\n', start);
                if (end == std::string::npos) end = text->size();
                std::string_view line(text->data() + start, end - start);
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                start = end + 1;
                if (line.empty()) continue;
                if (auto entry = machine ? parse_mlsd_line(line) : parse_list_line(line))
                    out.push_back(std::move(*entry));
            }
            return out;
        } catch (const FtpError&) {
            idle.reset();
            throw;
        } catch (const UnexpectedReply& e) {
            // A refusal (a folder that is not there or not ours to read): the connection itself is in step.
            throw failure("cannot list " + path + ": " + e.what());
        } catch (const IoError& e) {
            // A connection that failed half-way is in an unknown state: the next operation starts afresh.
            idle.reset();
            throw failure("cannot list " + path + ": " + e.what());
        }
    }

    int64_t size_of(const std::string& path) {
        std::lock_guard guard(lock);
        Reply size;
        try {
            FtpControl& control = conn();
            const Reply type = control.command("TYPE I", options.timeout);
            if (!type.positive()) throw UnexpectedReply("TYPE I", type);
            size = control.command("SIZE " + path, options.timeout);
        } catch (const FtpError&) {
            idle.reset();
            throw;
        } catch (const IoError& e) {
            idle.reset();
            throw failure("SIZE " + path + ": " + e.what());
        }
        if (size.code == 213) return parse_count(text::trim(std::string_view(size.text).substr(3))).value_or(0);
        if (size.positive()) return 0;
        // 550: the server has no such file; 450 and the like are its own trouble.
        if (size.code == 550) throw FileMissing("FTP " + where + ": SIZE " + path + ": " + size.text);
        throw failure("SIZE " + path + ": " + size.text);
    }

    struct Transfer {
        std::unique_ptr<FtpControl> control;
        Channel data;
    };

    // Starts sending the file from `offset`. The control connection goes with the transfer until the reader
    // gives it back, so other operations of the adapter meanwhile get a connection of their own.
    Transfer retr(const std::string& path, int64_t offset) {
        std::lock_guard guard(lock);
        Reply refused;
        try {
            FtpControl& control = conn();
            const Reply type = control.command("TYPE I", options.timeout);
            if (!type.positive()) throw UnexpectedReply("TYPE I", type);
            Channel data = open_passive(control);
            const Reply rest = control.command("REST " + std::to_string(offset), options.timeout);
            if (rest.code != 350) throw UnexpectedReply("REST " + std::to_string(offset), rest);
            const Reply started = control.command("RETR " + path, options.timeout);
            if (started.code >= 400) {
                // The server said no (a file gone since it was listed); the connection itself is fine.
                refused = started;
            } else if (started.code >= 200) {
                throw UnexpectedReply("RETR " + path, started);
            } else {
                control.transfer_open = true;
                secure(data, control);
                return {std::move(idle), std::move(data)};
            }
        } catch (const FtpError&) {
            idle.reset();
            throw;
        } catch (const IoError& e) {
            idle.reset();
            throw failure("RETR " + path + ": " + e.what());
        }
        throw failure("RETR " + path + ": " + refused.text);
    }
};

namespace {

using Shared = FtpSource::Shared;

class FtpReader : public ByteStream {
public:
    FtpReader(std::shared_ptr<Shared> shared, std::string path, int64_t size)
        : shared_(std::move(shared)), path_(std::move(path)), size_(size) {}
    ~FtpReader() override { close(); }

    size_t read(char* buffer, size_t n) override {
        if (closed_) throw IoError("the stream is closed");
        if (position_ >= size_ || n == 0) return 0;
        if (!data_) {
            // The transfer ended before the size it announced: nothing more comes from this position.
            if (ended_) return 0;
            auto transfer = shared_->retr(path_, position_);
            control_ = std::move(transfer.control);
            data_ = std::move(transfer.data);
        }
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - position_));
        size_t got = 0;
        try {
            while (got < wanted) {
                const size_t piece = data_.recv(buffer + got, std::min(PIECE, wanted - got));
                if (piece == 0) {
                    ended_ = true;
                    release(true);
                    break;
                }
                got += piece;
            }
        } catch (const IoError& e) {
            release(false);
            throw shared_->failure("reading " + path_ + ": " + e.what());
        }
        position_ += static_cast<int64_t>(got);
        // All there is was read: the control connection can serve others now.
        if (position_ >= size_) release(true);
        return got;
    }
    using ByteStream::read;

    int64_t seek(int64_t offset, Origin origin) override {
        const int64_t from = origin == Origin::Start ? 0 : origin == Origin::Current ? position_ : size_;
        const int64_t target = std::clamp<int64_t>(from + offset, 0, size_);
        if (target != position_) {
            // A new position is a new transfer; no ABOR, the closing reply is read before the next command.
            release(false);
            ended_ = false;
            position_ = target;
        }
        return position_;
    }
    int64_t tell() const override { return position_; }

    void close() override {
        if (closed_) return;
        release(false);
        closed_ = true;
    }

private:
    void release(bool orderly) {
        if (data_) data_.close(orderly);
        data_ = Channel();
        if (control_) shared_->give_back(std::move(control_));
    }

    std::shared_ptr<Shared> shared_;
    std::string path_;
    int64_t size_;
    int64_t position_ = 0;
    std::unique_ptr<FtpControl> control_;
    Channel data_;
    bool ended_ = false;
    bool closed_ = false;
};

// A name the server listed that cannot be addressed again: a path separator or a line break in it (which
// would change the command it is sent in), or bytes that are not UTF-8.
bool unusable_name(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
           holds_control_break(name) || !unicode::is_valid(name);
}

}  // namespace

std::optional<FtpListed> parse_mlsd_line(std::string_view line) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view facts = line.substr(0, blank);
    const std::string name(line.substr(blank + 1));
    if (name == "." || name == ".." || name.empty()) return std::nullopt;
    FtpListed entry{name, false, 0};
    size_t start = 0;
    while (start < facts.size()) {
        size_t end = facts.find(';', start);
        if (end == std::string_view::npos) end = facts.size();
        const std::string_view fact = facts.substr(start, end - start);
        start = end + 1;
        const auto equals = fact.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string key = text::lower(fact.substr(0, equals));
        const std::string_view value = fact.substr(equals + 1);
        if (key == "type") {
            const std::string type = text::lower(value);
            entry.is_dir = type == "dir" || type == "cdir" || type == "pdir";
            if (type == "cdir" || type == "pdir") return std::nullopt;  // the folder itself and its parent
        } else if (key == "size") {
            entry.size = parse_count(value).value_or(0);
        }
    }
    return entry;
}

std::optional<FtpListed> parse_list_line(std::string_view line) {
    // Nine fields split at runs of blanks; the ninth is the rest of the line, inner blanks kept.
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (fields.size() < 8) {
        while (i < line.size() && is_blank(line[i])) ++i;
        if (i >= line.size()) return std::nullopt;
        const size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        fields.push_back(line.substr(start, i - start));
    }
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) return std::nullopt;
    std::string name(line.substr(i));
    // A symbolic link is listed "name -> target"; the server follows it when the name is asked for, so the
    // name alone is what reads the file.
    if (line.front() == 'l') {
        const auto arrow = name.find(" -> ");
        if (arrow != std::string::npos) name.resize(arrow);
    }
    if (name == "." || name == "..") return std::nullopt;
    return FtpListed{name, line.front() == 'd', parse_count(fields[4]).value_or(0)};
}

FtpSource::FtpSource(FtpOptions options) : shared_(std::make_shared<Shared>()) {
    if (options.port <= 0) options.port = 21;
    if (options.username.empty()) options.username = "anonymous";
    if (options.password.empty()) options.password = "anonymous@";
    if (holds_control_break(options.username) || holds_control_break(options.password))
        throw SourceError("FTP user names and passwords may not hold line breaks");
    if (holds_control_break(options.host) || options.host.empty())
        throw SourceError("invalid FTP host: " + options.host);
    if (holds_control_break(options.root)) throw SourceError("the FTP folder may not hold line breaks");
    shared_->root = join_below_root("", options.root);
    shared_->where = options.host + ":" + std::to_string(options.port);
    shared_->options = std::move(options);
}

FtpSource::~FtpSource() = default;

const FtpOptions& FtpSource::options() const { return shared_->options; }

std::string FtpSource::abs(const std::string& rel_path) const {
    if (holds_control_break(rel_path)) throw PermissionError("path holds a line break");
    return "/" + join_below_root(shared_->root, rel_path);
}

namespace {

std::vector<FtpEntry> entries_of(FtpSource& source, Shared& shared, const std::string& rel_path) {
    const std::string dir = text::strip_slashes(rel_path);
    std::vector<FtpEntry> out;
    for (auto& listed : shared.list_path(source.abs(dir))) {
        if (unusable_name(listed.name)) {
            // It could never be read (nor its folder listed), so it never had a catalogue row either.
            log::get("ftp")->warn("FTP {}: an entry in /{} has a name that cannot be asked for; left out", shared.where,
                                  dir);
            continue;
        }
        out.push_back(
            {text::strip_slashes(dir.empty() ? listed.name : dir + "/" + listed.name), listed.is_dir, listed.size});
    }
    return out;
}

}  // namespace

std::vector<FtpEntry> FtpSource::list(const std::string& rel_path) { return entries_of(*this, *shared_, rel_path); }

std::vector<SkippedFolder> FtpSource::iter_files(const FileVisitor& visit) {
    return walk_tree([this](const std::string& dir) { return list(dir); }, visit);
}

int64_t FtpSource::size(const std::string& rel_path) { return shared_->size_of(abs(rel_path)); }

std::unique_ptr<ByteStream> FtpSource::open(const std::string& rel_path) {
    const std::string path = abs(rel_path);
    const int64_t length = shared_->size_of(path);
    return std::make_unique<FtpReader>(shared_, path, length);
}

std::string FtpSource::test() {
    const auto entries = list("");
    const auto dirs = std::count_if(entries.begin(), entries.end(), [](const FtpEntry& e) { return e.is_dir; });
    return "connected — " + std::to_string(dirs) + " folders, " + std::to_string(entries.size() - dirs) +
           " files at the root";
}

std::vector<std::string> FtpSource::siblings(const std::string& rel_path) {
    const std::string dir = text::parent_of(text::strip_slashes(rel_path));
    std::vector<FtpEntry> entries;
    try {
        entries = list(dir);
    } catch (const PermissionError&) {
        return {};
    } catch (const Error&) {
        // Once more over a connection of its own: the first may have been caught in a bad state.
        try {
            FtpSource second(shared_->options);
            entries = second.list(dir);
        } catch (const Error&) {
            return {};
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        if (entry.is_dir) continue;
        const auto slash = entry.rel_path.rfind('/');
        names.push_back(slash == std::string::npos ? entry.rel_path : entry.rel_path.substr(slash + 1));
    }
    return names;
}

}  // namespace vidloom::sources
