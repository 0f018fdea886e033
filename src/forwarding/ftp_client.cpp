/*
 * Speaks FTP to a station over a blocking control connection, plain or with TLS, and opens a
 * passive data connection for each transfer. An address is first resolved to endpoints, then
 * connect_and_login turns these into a logged-in FtpConnection in binary mode, on which names are
 * probed and files stored or fetched. Commands and replies share one ordered stream, so a
 * transfer's final reply has to be read before the next command is sent. Blocking calls end
 * through socket time limits, reply deadlines and the shared ServiceControl, with which sockets
 * are registered once connected. The connection test runs the same connect and login on a thread
 * pool under an overall time limit.
 */
#include "forwarding/ftp_client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/error_advice.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "runtime/task.hpp"
#include "runtime/wakeup_signal.hpp"

namespace norvelle {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using platform::TcpSocket;

namespace msg {
// Each {} is filled in order by fmt::format at the place of use, so a reworded text must keep the
// number and order of its placeholders. kStoredSize, for one, takes the name, the bytes sent and
// the bytes stored.
constexpr const char* kResolveTimeout = "アドレス解決がタイムアウトしました";
constexpr const char* kResolveFailed = "アドレス解決失敗: {}";
constexpr const char* kNoAddressFound = "接続先アドレスが見つかりません";
constexpr const char* kNoAddress = "接続先アドレスがありません";
constexpr const char* kConnectTimeout = "データ接続がタイムアウトしました";
constexpr const char* kConnectFailed = "FTP接続失敗 ({}): {}";
constexpr const char* kControlTimeout = "制御接続タイムアウト設定失敗: {}";
constexpr const char* kGreeting = "FTP初期応答失敗: {}";
constexpr const char* kLogin = "FTPログイン失敗: {}";
constexpr const char* kBinary = "バイナリモード設定失敗: {}";
constexpr const char* kNoIp = "IPアドレスが設定されていません";
constexpr const char* kTestTimeout = "FTP接続テストがタイムアウトしました";
constexpr const char* kTestCrashed = "接続テストの異常終了: {}";
constexpr const char* kNameProbe = "宛先名の確認失敗: {}";
constexpr const char* kTransferStart = "FTP転送開始失敗: {}";
constexpr const char* kDataSend = "FTPデータ送信失敗: {}";
constexpr const char* kDataEnd = "FTPデータ接続終了失敗: {}";
constexpr const char* kTransferEnd = "FTP転送完了確認失敗: {}";
constexpr const char* kStoredCheck = "FTP保存確認失敗 ({}): {}";
constexpr const char* kStoredSize = "FTP保存サイズ不一致 ({}): 送信 {} bytes / 保存 {} bytes";
constexpr const char* kNoTls = "転送先は FTPS に対応していません（AUTH TLS を受け付けませんでした: {}）";
constexpr const char* kTlsFailed = "転送先との暗号化 (FTPS) 接続に失敗しました: {}";
constexpr const char* kCertificateChanged =
    "転送先の証明書が登録済みのものと違います（登録済み: {}、今回: {}）。転送先を入れ替えた場合は、"
    "登録を解除してから接続テストをしてください";
constexpr const char* kDataCertificate = "データ接続の証明書が制御接続のものと違います: {}";
constexpr const char* kProtect = "転送先がデータ接続の暗号化を受け付けません: {}";
constexpr const char* kPinnedNoTls =
    "転送先が FTPS に応じません（{}）。この転送先の証明書は登録済みのため、暗号化なしでは送りません。"
    "転送先を入れ替えた場合は、登録を解除してから接続テストをしてください";
constexpr const char* kUnconfirmed =
    "転送先の証明書がまだ確認されていません。「接続確認」で転送先の証明書を確かめて登録してください";
constexpr const char* kNamesTaken = "宛先名の確認失敗: {} から {} 個の名前がすべて使われています";
}  // namespace msg

namespace {

// A reply line longer than this, or a reply longer than kMaxReply, ends the
// connection: no station has a reason to send one.
constexpr std::size_t kMaxLine = 8192;
constexpr std::size_t kMaxReply = 65536;

// Goes through the stream operator, which writes an IPv6 address in brackets before the port, so
// address and port stay apart.
std::string endpoint_text(const TcpEndpoint& e) {
    std::ostringstream out;
    out << e;
    return out.str();
}

// The client side's TLS settings, the same for every connection.
Result<const tls::Config*> client_tls() {
    // Built on the first call, and the language makes that safe between threads. A failure is kept
    // as well: later calls return the same error without another try.
    static const auto config = tls::Config::client();
    if (!config) return config.error();
    return config->get();
}

using Clock = std::chrono::steady_clock;

// Runs a channel call on a blocking socket whose reads and writes time out:
// a call that wants the socket again after the limit has timed out (a signal
// that cut a wait short does not count as the limit).
tls::Step run_blocking_tls(const std::function<tls::Step()>& call, std::chrono::milliseconds limit) {
    // With a limit of 0 the deadline has passed by the first check, so a single request for more
    // reading or writing ends the call as timed out. The data connection uses this and leaves the
    // waiting to the timeouts set on its socket.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        tls::Step step = call();
        if (step.want != tls::Want::Read && step.want != tls::Want::Write) return step;
        if (Clock::now() >= deadline) return tls::Step{tls::Want::Failed, 0, "timed out"};
    }
}

// Takes a close by the station as an error. Readers for whom a close is the normal end of the data
// check for Want::Closed before they call this.
Status tls_outcome(const tls::Step& step) {
    if (step.want == tls::Want::Done) return {};
    if (step.want == tls::Want::Closed) return fail("connection closed by the station");
    return fail(step.error);
}

// The channel works on the caller's socket handle and does not take the socket over, so the socket
// has to stay open as long as the channel is used. Passing an existing channel as resume offers
// its session for the new handshake.
Result<tls::Channel> handshake_as_client(platform::NativeSocket socket, const tls::Channel* resume,
                                         std::chrono::milliseconds limit) {
    auto config = client_tls();
    if (!config) return std::move(config).error();
    auto channel = tls::Channel::connect(**config, socket, resume);
    if (!channel) return std::move(channel).error();
    if (auto done = tls_outcome(run_blocking_tls([&] { return channel->handshake(); }, limit)); !done)
        return std::move(done).error();
    return std::move(*channel);
}

// An empty string stands for "no fingerprint". start_tls refuses it, so station_fingerprint_ is
// not empty once control_tls_ is set, and an empty result on a data connection cannot match it.
std::string peer_fingerprint(const tls::Channel& channel) {
    auto print = tls::fingerprint(channel.peer_certificate());
    return print ? *print : std::string();
}

// A station's negative reply as the user reads it: with what to do about it
// when its code says what went wrong.
std::string reply_failure(std::optional<FtpStep> step, const FtpReply& reply) {
    if (!step) return reply.describe();
    if (auto kind = known_reply_failure(*step, reply.code)) return advised(*kind, reply.describe());
    return reply.describe();
}

// Carries std::errc::timed_out beside the text, so that a caller can tell a time limit from other
// failures by the code.
Error timed_out(std::string text) {
    return fail(std::make_error_code(std::errc::timed_out), std::move(text));
}

// The casts are needed because isdigit is undefined for a negative char, which a byte above 127
// can be.
bool three_digits(std::string_view line) {
    return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
           std::isdigit(static_cast<unsigned char>(line[1])) &&
           std::isdigit(static_cast<unsigned char>(line[2]));
}

}  // namespace

// The words must stay the same as those forward_tls_from_text accepts, or a written setting could
// not be read back. Off leaves the switch and shares the final return with a value outside the
// enum.
std::string_view to_text(ForwardTls tls) {
    switch (tls) {
        case ForwardTls::WhenOffered:
            return "when_offered";
        case ForwardTls::Required:
            return "required";
        case ForwardTls::Off:
            break;
    }
    return "off";
}

// Matches exactly, including case. An unknown word gives nothing rather than a default, so the
// caller has to decide what a bad setting means.
std::optional<ForwardTls> forward_tls_from_text(std::string_view text) {
    if (text == "off") return ForwardTls::Off;
    if (text == "when_offered") return ForwardTls::WhenOffered;
    if (text == "required") return ForwardTls::Required;
    return std::nullopt;
}

// Brings spellings of one station to one key: " FTP.Local " with port 21 becomes "ftp.local:21".
// The login name is not part of it, so two accounts on the same host and port share a key.
std::string station_key(const ForwardEndpoint& endpoint) {
    return ascii_lower(trim_blanks(endpoint.address)) + ":" + std::to_string(endpoint.port);
}

// The station's text goes into log lines and the forward log: disarmed like
// every other peer's.
std::string FtpReply::describe() const {
    return fmt::format("{} {}", code, log_safe(text));
}

// ------------------------------------------------------------ reply parsing

std::optional<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>> parse_pasv_reply(std::string_view text) {
    // "Entering Passive Mode (h1,h2,h3,h4,p1,p2)": six numbers of 0 to 255,
    // wherever they stand in the text.
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (!std::isdigit(static_cast<unsigned char>(text[start]))) continue;
        // Starts only at the first digit of a run. Without this, "1192,168,0,5,4,1" would fail at
        // 1192 and then be accepted from its second digit as 192,168,0,5.
        if (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) continue;
        unsigned values[6];
        std::size_t pos = start;
        int found = 0;
        for (; found < 6; ++found) {
            unsigned v = 0;
            const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), v);
            // Refuses a number above 255 and one of more than three digits, such as "0010". The
            // search then goes on from a later run of digits.
            if (ec != std::errc() || end == text.data() + pos || v > 255 || end - (text.data() + pos) > 3)
                break;
            values[found] = v;
            pos = static_cast<std::size_t>(end - text.data());
            // The first five numbers need a comma directly after them. Nothing is asked of what
            // follows the sixth, so a closing bracket may be there or not.
            if (found < 5) {
                if (pos >= text.size() || text[pos] != ',') break;
                ++pos;
            }
        }
        if (found == 6) {
            std::array<std::uint8_t, 4> address{};
            for (int i = 0; i < 4; ++i) address[i] = static_cast<std::uint8_t>(values[i]);
            // The port comes as high byte and low byte: 195,80 gives 195 * 256 + 80 = 50000.
            return std::pair{address, static_cast<std::uint16_t>(values[4] * 256 + values[5])};
        }
    }
    return std::nullopt;
}

// The whole trimmed text must be one number: "1048576" is read, while "12 bytes", an empty text, a
// minus sign or a value beyond 64 bits gives nothing. A half-read size could otherwise pass for a
// real one.
std::optional<std::uint64_t> parse_size_reply(std::string_view text) {
    const std::string t = trim_blanks(text);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end == t.data() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// ------------------------------------------------------------ the control connection

FtpConnection::FtpConnection(TcpSocket control, ServiceControl& registry, ForwardTimeouts timeouts)
    : control_(std::move(control)),
      registry_(registry),
      timeouts_(timeouts),
      socket_limit_(timeouts.control) {}

// socket_limit_ remembers what the socket is set to and saves a system call when nothing changes.
// It starts as timeouts.control, so the socket given to the constructor must already have that
// limit, which connect_and_login sees to.
Status FtpConnection::limit_socket(std::chrono::milliseconds limit) {
    if (limit == socket_limit_) return {};
    if (auto set = control_.set_timeouts(limit); !set) return set;
    socket_limit_ = limit;
    return {};
}

// Collects one complete reply, of one or several lines. "220-Hello" followed by "220 ready" gives
// code 220 and the text "Hello", a line break, "220 ready": the first line loses its code, the
// later ones are kept whole.
Result<FtpReply> FtpConnection::read_reply() {
    // The reply as a whole has a deadline: each read waits at most until then.
    const auto deadline = Clock::now() + timeouts_.reply;
    // Reads near the deadline shorten the socket's limit. The destructor puts the usual one back
    // on each way out, so the next command is not sent under a few leftover milliseconds.
    struct RestoreLimit {
        FtpConnection& c;
        ~RestoreLimit() { (void)c.limit_socket(c.timeouts_.control); }
    } restore{*this};
    auto read_line = [&]() -> Result<std::string> {
        for (;;) {
            // One receive can bring more than one line, and what follows the line end stays in
            // buffer_ for the next call. When 150 and 226 arrive together, the 226 waits here
            // until expect_transfer_end asks for it.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            // Tested while no line end has arrived. Since a further read adds at most 4096 bytes,
            // buffer_ stays within 8192 + 4096 = 12288 bytes.
            if (buffer_.size() > kMaxLine) return fail("reply line too long");
            // The cast drops fractions, so less than a millisecond left counts as 0 and ends the
            // wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= std::chrono::milliseconds(0)) return timed_out("reply timed out");
            char chunk[4096];
            // Waits for the shorter of the two limits: with 2 seconds left of the reply's time and
            // a control timeout of 10, this read gets 2.
            auto n = receive_control(chunk, sizeof chunk, std::min(left, timeouts_.control));
            if (!n) {
                // A read cut short by the reply's deadline is reported as a reply timeout and not
                // as the socket's own error.
                if (Clock::now() >= deadline) return timed_out("reply timed out");
                return std::move(n).error();
            }
            if (*n == 0) return fail("connection closed by the station");
            buffer_.append(chunk, *n);
        }
    };
    auto first = read_line();
    if (!first) return std::move(first).error();
    // After the three digits there may be nothing, a space (a single line) or a hyphen (more lines
    // follow). Once this holds, the stoi below has digits to read and cannot throw.
    if (!three_digits(*first) || (first->size() > 3 && (*first)[3] != ' ' && (*first)[3] != '-'))
        return fail("unreadable reply: " + log_safe(first->substr(0, 80)));
    FtpReply reply;
    reply.code = std::stoi(first->substr(0, 3));
    reply.text = first->size() > 4 ? first->substr(4) : "";
    if (first->size() > 3 && (*first)[3] == '-') {
        const std::string end = first->substr(0, 3) + " ";
        for (;;) {
            auto line = read_line();
            if (!line) return std::move(line).error();
            reply.text += "\n" + *line;
            if (reply.text.size() > kMaxReply) return fail("reply too long");
            // The last line repeats the first line's code with a space after it, or is the bare
            // code. Lines between may start with other digits or with "220-" and do not end the
            // reply.
            if (line->rfind(end, 0) == 0 || *line == first->substr(0, 3)) break;
        }
    }
    reply.text = to_valid_utf8(reply.text);
    return reply;
}

// Sends one line and reads one reply. A line break inside a name would end the command early and
// make the rest a second command, after which replies would no longer match their commands. For
// STOR and RETR the reply returned here is the preliminary one; the final one is read after the
// data.
Result<FtpReply> FtpConnection::command(const std::string& line) {
    if (line.find_first_of("\r\n") != std::string::npos) return fail("a name holds a line break");
    if (auto sent = send_control(line + "\r\n"); !sent) return std::move(sent).error();
    return read_reply();
}

Status FtpConnection::send_control(const std::string& wire) {
    if (!control_tls_) return control_.send_all(wire.data(), wire.size());
    return tls_outcome(run_blocking_tls([&] { return control_tls_->write(wire); }, timeouts_.control));
}

// A TLS close is turned into 0 bytes, the same answer a plain socket gives at the end of the
// stream, so read_reply needs one test for both.
Result<std::size_t> FtpConnection::receive_control(char* data, std::size_t size,
                                                   std::chrono::milliseconds limit) {
    if (auto limited = limit_socket(limit); !limited) return std::move(limited).error();
    if (!control_tls_) return control_.receive(data, size);
    const tls::Step got = run_blocking_tls([&] { return control_tls_->read({data, size}); }, limit);
    if (got.want == tls::Want::Closed) return std::size_t{0};
    if (auto ok = tls_outcome(got); !ok) return std::move(ok).error();
    return got.bytes;
}

// Has three outcomes: true when the control connection is now encrypted, false when the station
// declined AUTH TLS and the connection goes on in plain text, and an error when the handshake or
// the certificate check failed. Whether false is acceptable is decided by connect_and_login.
Result<bool> FtpConnection::start_tls(const std::string& pinned) {
    auto reply = command("AUTH TLS");
    if (!reply) return std::move(reply).error();
    if (reply->code != 234) {
        tls_refusal_ = reply->describe();
        return false;
    }
    auto channel = handshake_as_client(control_.native_handle(), nullptr, timeouts_.control);
    if (!channel) return fail(fmt::format(msg::kTlsFailed, channel.error().message));
    std::string seen = peer_fingerprint(*channel);
    if (seen.empty()) return fail(fmt::format(msg::kTlsFailed, "no certificate"));
    // Checked before anything else is said: the login goes to the trusted station only.
    if (!pinned.empty() && seen != pinned) return fail(fmt::format(msg::kCertificateChanged, pinned, seen));
    // From here on send_control and receive_control go through TLS. It is set after the
    // certificate check, so no command is sent over a channel whose certificate did not match.
    control_tls_.emplace(std::move(*channel));
    station_fingerprint_ = std::move(seen);
    return true;
}

// Does nothing on a plain connection. Otherwise it resumes the control connection's TLS session,
// which some FTPS servers demand as proof that both connections belong to the same client. The
// transfer functions call it after the preliminary reply, when the station is ready for the
// handshake.
Status FtpConnection::protect(DataLink& link) {
    if (!control_tls_) return {};
    auto channel = handshake_as_client(link.socket.native_handle(), &*control_tls_, timeouts_.control);
    if (!channel) return fail(fmt::format(msg::kTlsFailed, channel.error().message));
    // The data connection must show the certificate already accepted on the control connection, so
    // file bytes go to the same station as the login.
    if (const std::string seen = peer_fingerprint(*channel); seen != station_fingerprint_)
        return fail(fmt::format(msg::kDataCertificate, seen));
    link.tls.emplace(std::move(*channel));
    return {};
}

Status DataLink::send_all(std::span<const std::uint8_t> bytes) {
    if (!tls) return socket.send_all(bytes.data(), bytes.size());
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return tls_outcome(run_blocking_tls([&] { return tls->write(view); }, std::chrono::milliseconds(0)));
}

Result<std::size_t> DataLink::receive(void* data, std::size_t size) {
    if (!tls) return socket.receive(data, size);
    const tls::Step got = run_blocking_tls(
        [&] {
            return tls->read({static_cast<char*>(data), size});
        },
        std::chrono::milliseconds(0));
    if (got.want == tls::Want::Closed) return std::size_t{0};
    if (auto ok = tls_outcome(got); !ok) return std::move(ok).error();
    return got.bytes;
}

// TLS's close_notify has to go out before the TCP end of stream: it tells the station that the
// file is complete and was not cut off. If it cannot be sent, the caller gets the error and the
// socket is not shut down here.
Status DataLink::finish_sending() {
    if (tls) {
        if (auto closed =
                tls_outcome(run_blocking_tls([&] { return tls->close(); }, std::chrono::milliseconds(0)));
            !closed)
            return closed;
    }
    return socket.shutdown_send();
}

// Answers with a size for 213, and with no size but the reply itself for codes from 400 up, so
// that callers can tell 550 (no such file) from a station that does not support SIZE. An error
// means that the question got no usable answer.
Result<FtpConnection::SizeAnswer> FtpConnection::size(const std::string& name) {
    auto reply = command("SIZE " + name);
    if (!reply) return std::move(reply).error();
    if (reply->code == 213) {
        auto value = parse_size_reply(reply->text);
        if (!value) return fail("unreadable SIZE reply: " + reply->describe());
        return SizeAnswer{*value, *reply};
    }
    if (reply->code >= 400) return SizeAnswer{std::nullopt, *reply};
    return fail("unexpected SIZE reply: " + reply->describe());
}

// Has to come before STOR or RETR, because the station needs the data connection arranged when it
// gets the transfer command. Of the address in the reply only the port is used.
Result<DataLink> FtpConnection::open_passive() {
    auto reply = command("PASV");
    if (!reply) return std::move(reply).error();
    if (reply->code != 227) return fail(reply->describe());
    auto parsed = parse_pasv_reply(reply->text);
    if (!parsed) return fail("unreadable PASV reply: " + reply->describe());
    // The data connection goes to the station we are talking to, whatever
    // address the reply names: a station must not send us to a third host.
    auto peer = control_.peer();
    if (!peer) return std::move(peer).error();
    const TcpEndpoint to(peer->address(), parsed->second);
    auto data = connect_with_deadline(to, registry_, timeouts_.connect);
    if (!data) return std::move(data).error();
    // These limits bound the TLS handshake and the data calls, which set no limit of their own.
    if (auto limited = data->set_timeouts(timeouts_.control); !limited) return std::move(limited).error();
    return DataLink{std::move(*data), std::nullopt};
}

// ------------------------------------------------------------ connecting

namespace {

// One host name lookup on a thread of its own. The system resolver cannot be
// cancelled: a lookup whose caller gave up (time limit, stop) runs on until
// the resolver answers, and its answer is dropped. At most kMaxLookups run at
// once, so a resolver that never answers costs a few threads, not one per
// attempt.
struct NameLookup {
    static constexpr int kMaxLookups = 4;

    std::mutex mutex;
    boost::system::error_code error;
    std::vector<TcpEndpoint> endpoints;
    rt::WakeupSignal finished;

    // Nothing when kMaxLookups are still running.
    static std::shared_ptr<NameLookup> start(const std::string& host, std::uint16_t port) {
        static std::atomic<int> running{0};
        // Takes a place first and gives it back if there was none, so two callers cannot both get
        // the last one. With 3 running the call returns 3 and goes on; with 4 it returns 4 and is
        // undone.
        if (running.fetch_add(1) >= kMaxLookups) {
            running.fetch_sub(1);
            return nullptr;
        }
        auto lookup = std::make_shared<NameLookup>();
        try {
            // The thread holds its own share of the lookup and copies of host and port, so it can
            // still write its answer after the caller has gone.
            std::thread([lookup, host, port] {
                rt::asio::io_context io;
                rt::asio::ip::tcp::resolver resolver(io);
                boost::system::error_code ec;
                const auto results = resolver.resolve(host, std::to_string(port), ec);
                {
                    std::lock_guard lock(lookup->mutex);
                    lookup->error = ec;
                    if (!ec)
                        for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
                }
                // The place is given back before the caller is woken, so a caller that starts
                // another lookup at once does not find this one still counted.
                running.fetch_sub(1);
                lookup->finished.notify();
            }).detach();
        } catch (const std::system_error& e) {  // no thread to be had
            // No thread ran, so the place is given back here. The lookup is returned as already
            // finished with an error, and the caller handles it like a failed lookup.
            running.fetch_sub(1);
            std::lock_guard lock(lookup->mutex);
            lookup->error = boost::system::error_code(e.code().value(), boost::system::system_category());
            lookup->finished.notify();
        }
        return lookup;
    }
};

}  // namespace

// Gives the endpoints to try for a host name or a literal address. The parameters are taken by
// value because the coroutine can be suspended for longer than the caller's arguments live.
rt::Task<Result<std::vector<TcpEndpoint>>> resolve_endpoint(std::string address, std::uint16_t port,
                                                            std::shared_ptr<ServiceControl> control) {
    const std::string host = trim_blanks(address);
    if (control->is_stopped()) co_return fail(kStoppedError);
    boost::system::error_code ec;
    // An address written as numbers needs no resolver, so it takes none of the few lookup threads
    // and cannot time out.
    const auto literal = rt::asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<TcpEndpoint>{TcpEndpoint(literal, port)};

    auto lookup = NameLookup::start(host, port);
    // Lookups that outlived their callers are still stuck in the resolver:
    // this one would be too.
    if (!lookup) co_return fail(msg::kResolveTimeout);
    auto ex = co_await rt::asio::this_coro::executor;
    rt::asio::steady_timer timer(ex, kResolveTimeout);
    // Waits for whichever comes first: 0 is the stop, 1 the finished lookup, 2 the time limit. The
    // index tests below depend on this order.
    auto outcome = co_await (control->wait_stopped() || lookup->finished.async_wait(rt::use_task) ||
                             timer.async_wait(rt::use_task));
    if (outcome.index() == 0) co_return fail(kStoppedError);
    if (outcome.index() == 2) co_return fail(msg::kResolveTimeout);
    std::lock_guard lock(lookup->mutex);
    if (const auto& error = lookup->error) {
        namespace net = rt::asio::error;
        // These errors mean that the name itself did not resolve, for which there is advice to
        // give. Others, such as a lack of threads, are shown with the system's text alone.
        const bool unknown_name = error == net::host_not_found || error == net::host_not_found_try_again ||
                                  error == net::no_data || error == net::no_recovery;
        co_return fail(fmt::format(
            msg::kResolveFailed,
            unknown_name ? advised(KnownFailure::NameNotFound, error.message()) : error.message()));
    }
    if (lookup->endpoints.empty()) co_return fail(msg::kNoAddressFound);
    co_return std::move(lookup->endpoints);
}

Result<TcpSocket> connect_with_deadline(const TcpEndpoint& to, ServiceControl& control,
                                        std::chrono::milliseconds timeout) {
    // The stop check is handed into the connect together with kConnectSlice, so that a stop can
    // end the attempt before the full timeout.
    auto attempt = TcpSocket::connect(to, timeout, kConnectSlice, [&] { return control.is_stopped(); });
    if (auto* error = std::get_if<TcpSocket::ConnectError>(&attempt)) {
        switch (error->kind) {
            case platform::ConnectFailure::Stopped:
                return fail(kStoppedError);
            case platform::ConnectFailure::TimedOut:
                return timed_out(msg::kConnectTimeout);
            case platform::ConnectFailure::Refused:
                return fail(error->code, error->message);
        }
    }
    auto socket = std::get<TcpSocket>(std::move(attempt));
    // Once registered, the socket can be broken off through control, which is how a stop reaches a
    // thread blocked in a later read or write. If registration fails, the connection is not handed
    // out.
    if (auto registered = control.register_socket(socket.native_handle()); !registered)
        return std::move(registered).error();
    return socket;
}

// The order of steps matters: greeting, TLS, login, data protection, binary mode. TLS comes before
// USER so that the login is not sent in plain text where encryption is required or a certificate
// is registered.
Result<FtpConnection> connect_and_login(const std::vector<TcpEndpoint>& addresses,
                                        const ForwardEndpoint& endpoint, ServiceControl& control,
                                        ForwardTimeouts timeouts, std::string* unconfirmed) {
    if (addresses.empty()) return fail(msg::kNoAddress);
    std::optional<TcpSocket> socket;
    std::string last_failure;
    // Tries the addresses in the given order and keeps the first that connects. When none does,
    // the error names the last one tried; a stop ends the loop early.
    for (const auto& address : addresses) {
        auto connected = connect_with_deadline(address, control, timeouts.connect);
        if (connected) {
            socket = std::move(*connected);
            break;
        }
        last_failure = fmt::format(msg::kConnectFailed, endpoint_text(address), explained(connected.error()));
        if (control.is_stopped()) break;
    }
    if (!socket) return fail(last_failure);
    if (auto limited = socket->set_timeouts(timeouts.control); !limited)
        return fail(fmt::format(msg::kControlTimeout, limited.error().message));

    FtpConnection connection(std::move(*socket), control, timeouts);
    auto greeting = connection.read_reply();
    if (!greeting) return fail(fmt::format(msg::kGreeting, explained(greeting.error())));
    if (greeting->code != 220) return fail(fmt::format(msg::kGreeting, greeting->describe()));

    // A confirmed certificate means the station speaks TLS: one that answers
    // at its address without it (or refuses it) is not given the login.
    const bool pinned = !endpoint.pinned_fingerprint.empty();
    // A registered certificate asks for TLS even when the setting is Off. Without one, Off logs in
    // plainly, WhenOffered goes on in plain text if the station declines, and Required fails.
    if (endpoint.tls != ForwardTls::Off || pinned) {
        auto started = connection.start_tls(endpoint.pinned_fingerprint);
        if (!started) return std::move(started).error();
        if (!*started && pinned) return fail(fmt::format(msg::kPinnedNoTls, connection.tls_refusal()));
        if (!*started && endpoint.tls == ForwardTls::Required)
            return fail(fmt::format(msg::kNoTls, "AUTH TLS"));
        // Nobody has compared this certificate with the station's yet.
        if (*started && !pinned) {
            // The fingerprint goes out through this pointer while the call itself fails before the
            // login, so a certificate nobody has confirmed is reported without giving away the
            // password.
            if (unconfirmed) *unconfirmed = connection.station_fingerprint();
            return fail(msg::kUnconfirmed);
        }
    }

    // No login name: anonymous with an empty password, whatever password is set.
    const bool anonymous = endpoint.username.empty();
    auto user = connection.command("USER " + (anonymous ? std::string("anonymous") : endpoint.username));
    if (!user) return fail(fmt::format(msg::kLogin, explained(user.error())));
    // 331 asks for a password; 230 means that the user name alone was enough, and PASS is then not
    // sent.
    if (user->code == 331) {
        auto pass = connection.command("PASS " + (anonymous ? std::string() : endpoint.password));
        if (!pass) return fail(fmt::format(msg::kLogin, explained(pass.error())));
        if (pass->code != 230) return fail(fmt::format(msg::kLogin, reply_failure(FtpStep::Login, *pass)));
    } else if (user->code != 230) {
        return fail(fmt::format(msg::kLogin, reply_failure(FtpStep::Login, *user)));
    }

    if (connection.protected_by_tls()) {
        // The FTPS standard wants PBSZ before PROT, with 0 as the size for TLS. PROT P then has
        // the data connections encrypted, which protect() relies on; without it the station would
        // expect plain data.
        for (const char* line : {"PBSZ 0", "PROT P"}) {
            auto reply = connection.command(line);
            if (!reply) return fail(fmt::format(msg::kProtect, reply.error().message));
            if (reply->code != 200) return fail(fmt::format(msg::kProtect, reply->describe()));
        }
    }

    // Binary mode keeps the station from converting line ends, which would damage a picture. It
    // also makes SIZE count the stored bytes, which the check at the end of store_file compares.
    auto binary = connection.command("TYPE I");
    if (!binary) return fail(fmt::format(msg::kBinary, binary.error().message));
    if (binary->code != 200) return fail(fmt::format(msg::kBinary, binary->describe()));
    return connection;
}

// ------------------------------------------------------------ one job

namespace {

// Shared by the whole process, so two names made at the same clock reading still differ.
std::atomic<std::uint64_t> fallback_sequence{0};

struct NameParts {
    std::string stem;
    std::string extension;
};

// Splits at the last dot: "a.b.jpg" gives "a.b" and "jpg". A name without an extension gets "jpg".
NameParts split_name(const std::string& wanted) {
    const fs::path p(wanted);
    std::string stem = native_utf8(p.stem());
    std::string ext = native_utf8(p.extension());
    // The path's extension includes its dot, which is removed because the name formats add one.
    // "photo." leaves an empty extension here, which is why the test for an empty one comes
    // afterwards.
    if (!ext.empty()) ext.erase(0, 1);
    if (!is_valid_utf8(stem)) stem = wanted;
    if (ext.empty()) ext = "jpg";
    return {stem, ext};
}

// Joins time, process id and a counter, as in "IMG_1_<nanoseconds>-<process id>-<counter>.JPG", so
// the name can be used without asking the station.
std::string fallback_name(const NameParts& parts) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return fmt::format("{}_{}-{}-{}.{}", parts.stem, nanos, platform::process_id(),
                       fallback_sequence.fetch_add(1, std::memory_order_relaxed), parts.extension);
}

// Reads the final reply of a transfer: 226 or 250.
Status expect_transfer_end(FtpConnection& connection, std::optional<FtpStep> step = std::nullopt) {
    auto end = connection.read_reply();
    if (!end) return std::move(end).error();
    if (end->code != 226 && end->code != 250) return fail(reply_failure(step, *end));
    return {};
}

// 125 and 150 both say that the transfer is starting. The command's whole result is taken, so a
// failed send and a refusal by the station come back through one check.
Status expect_preliminary(const Result<FtpReply>& reply, std::optional<FtpStep> step = std::nullopt) {
    if (!reply) return reply.error();
    if (reply->code != 125 && reply->code != 150) return fail(reply_failure(step, *reply));
    return {};
}

}  // namespace

// Asks for the size of each candidate and takes the first one answered with 550. If "IMG_1.JPG"
// exists, "IMG_1_1.JPG" and then "IMG_1_2.JPG" are tried, up to kMaxNamesTried names including the
// wanted one.
Result<std::string> choose_destination_name(FtpConnection& connection, const std::string& wanted) {
    const NameParts parts = split_name(wanted);
    for (int n = 0; n < kMaxNamesTried; ++n) {
        const std::string candidate =
            n == 0 ? wanted : fmt::format("{}_{}.{}", parts.stem, n, parts.extension);
        auto answer = connection.size(candidate);
        if (!answer) return fail(fmt::format(msg::kNameProbe, answer.error().message));
        if (answer->size) continue;  // taken
        if (answer->reply.code == 550) return candidate;
        return fallback_name(parts);  // the station cannot tell: a name nobody else uses
    }
    // Nothing is sent rather than yet another copy under a name of our own.
    return fail(fmt::format(msg::kNamesTaken, wanted, kMaxNamesTried));
}

// Reads into a buffer of max_bytes allocated at the start, so the limit is also the memory used.
// Reading stops at the limit: of a longer file just the first max_bytes bytes are taken.
Result<std::vector<std::uint8_t>> retrieve_file(FtpConnection& connection, const std::string& name,
                                                std::size_t max_bytes) {
    auto data = connection.open_passive();
    if (!data) return std::move(data).error();
    auto started = connection.command("RETR " + name);
    if (auto ok = expect_preliminary(started); !ok) return std::move(ok).error();
    if (auto protect = connection.protect(*data); !protect) return std::move(protect).error();
    std::vector<std::uint8_t> content(max_bytes);
    std::size_t got = 0;
    while (got < content.size()) {
        auto n = data->receive(content.data() + got, content.size() - got);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        got += *n;
    }
    // The channel works on this socket's handle, so it goes before the socket is closed. Closing
    // comes before the wait for the final reply, so that a station still sending does not keep
    // both sides waiting.
    data->tls.reset();
    data->socket.close();
    if (auto ended = expect_transfer_end(connection); !ended) return std::move(ended).error();
    content.resize(got);
    return content;
}

// Hands the file on in pieces of at most 64 KiB instead of holding it whole: with a limit of 100
// KiB, a first full piece leaves at most 36 KiB to ask for. The pieces reach take before the final
// reply is known, so they count as a complete transfer only once this returns success.
Status retrieve_file(FtpConnection& connection, const std::string& name, std::uint64_t max_bytes,
                     const ChunkSink& take) {
    auto data = connection.open_passive();
    if (!data) return std::move(data).error();
    auto started = connection.command("RETR " + name);
    if (auto ok = expect_preliminary(started); !ok) return std::move(ok).error();
    if (auto protect = connection.protect(*data); !protect) return std::move(protect).error();
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, 64 << 10)));
    std::uint64_t got = 0;
    while (got < max_bytes) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes - got, chunk.size()));
        auto n = data->receive(chunk.data(), want);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        got += *n;
        // The span points into a buffer that the next round overwrites, so take must use or copy
        // the bytes before it returns.
        take(std::span<const std::uint8_t>(chunk.data(), *n));
    }
    data->tls.reset();
    data->socket.close();
    return expect_transfer_end(connection);
}

// Wraps the bytes as a source that gives them once and then an empty span, the sign for the end.
// Empty input ends at the first call and stores an empty file.
Status store_file(FtpConnection& connection, const std::string& name, std::span<const std::uint8_t> bytes) {
    bool given = false;
    return store_file(connection, name, bytes.size(), [&]() -> Result<std::span<const std::uint8_t>> {
        if (given) return std::span<const std::uint8_t>();
        given = true;
        return bytes;
    });
}

// Pulls chunks from next until an empty one. size must be the total that next gives, since it is
// compared with the station's answer at the end; a wrong value would fail a good transfer.
Status store_file(FtpConnection& connection, const std::string& name, std::uint64_t size,
                  const ChunkSource& next) {
    auto data = connection.open_passive();
    if (!data) return fail(fmt::format(msg::kTransferStart, explained(data.error())));
    auto started = connection.command("STOR " + name);
    if (auto ok = expect_preliminary(started, FtpStep::Store); !ok)
        return fail(fmt::format(msg::kTransferStart, explained(ok.error())));
    if (auto protect = connection.protect(*data); !protect)
        return fail(fmt::format(msg::kTransferStart, protect.error().message));
    for (;;) {
        auto chunk = next();
        if (!chunk) {
            // Cut off (without TLS's close_notify): whatever the station makes
            // of it, it is not the file.
            data->tls.reset();
            (void)data->socket.shutdown_send();
            data->socket.close();
            // If the station confirms the broken-off transfer, it has kept a partial file, which
            // is deleted. The result of DELE is ignored because the source's own error is the one
            // to report.
            if (expect_transfer_end(connection)) (void)connection.command("DELE " + name);
            return std::move(chunk).error();
        }
        if (chunk->empty()) break;
        // This return leaves the transfer's final reply unread, so the connection should be given
        // up: a further command could take that reply for its own.
        if (auto sent = data->send_all(*chunk); !sent)
            return fail(fmt::format(msg::kDataSend, explained(sent.error())));
    }
    if (auto ended = data->finish_sending(); !ended)
        return fail(fmt::format(msg::kDataEnd, ended.error().message));
    data->tls.reset();
    data->socket.close();
    if (auto ended = expect_transfer_end(connection, FtpStep::Store); !ended)
        return fail(fmt::format(msg::kTransferEnd, explained(ended.error())));
    // The station has confirmed the file by now, so a failure here does not mean that nothing was
    // stored there.
    if (auto running = connection.registry().ensure_running(); !running) return std::move(running).error();

    // A positive final reply alone does not show that every byte arrived, so the stored size is
    // compared with what was sent.
    auto stored = connection.size(name);
    if (!stored) return fail(fmt::format(msg::kStoredCheck, name, stored.error().message));
    if (!stored->size) {
        // A station that does not answer SIZE at all has already confirmed the
        // transfer with 226; only "no such file" is a failed check.
        if (stored->reply.code == 550)
            return fail(fmt::format(msg::kStoredCheck, name, stored->reply.describe()));
    } else if (*stored->size != size) {
        return fail(fmt::format(msg::kStoredSize, name, size, *stored->size));
    }
    return {};
}

// ------------------------------------------------------------ connection test

rt::Task<Result<ConnectionTestResult>> test_forward_connection(rt::Executor executor,
                                                               rt::asio::thread_pool& pool,
                                                               ForwardEndpoint endpoint) {
    // Checked before any lookup, so that a blank setting gives its own message and not a resolver
    // error.
    if (trim_blanks(endpoint.address).empty()) co_return fail(msg::kNoIp);
    // The test has a control of its own, so stopping it or closing its sockets does not touch the
    // running service.
    auto control = std::make_shared<ServiceControl>();
    // The lookup runs before the test's timer starts and is bounded by kResolveTimeout, so the
    // whole call can last longer than kConnectionTestLimit.
    auto addresses = co_await resolve_endpoint(endpoint.address, endpoint.port, control);
    if (!addresses) co_return std::move(addresses).error();

    using Outcome = Result<ConnectionTestResult>;
    // Shared between this coroutine and the spawned task. The error in it is a placeholder that
    // the task overwrites when it finishes normally.
    auto outcome = std::make_shared<Outcome>(fail("no result"));
    // The lambda takes its values as parameters and not as captures: a coroutine's parameters are
    // kept in its frame, while the captures would vanish with the temporary lambda when the task
    // first suspends.
    auto job = rt::TaskHandle::spawn(
        executor,
        [](rt::asio::thread_pool& pool, std::shared_ptr<ServiceControl> control,
           std::vector<TcpEndpoint> addresses, ForwardEndpoint endpoint,
           std::shared_ptr<Outcome> outcome) -> rt::Task<void> {
            *outcome = co_await rt::run_blocking(pool, [&]() -> Outcome {
                std::string unconfirmed;
                auto connection =
                    connect_and_login(addresses, endpoint, *control, kConnectionTestTimeouts, &unconfirmed);
                // Ends the test's connection as soon as the answer is known. The TLS state and
                // fingerprint read below are kept in the connection object and need no open
                // socket.
                control->close_sockets();
                // Not a failure: the certificate is shown for the user to compare.
                if (!unconfirmed.empty()) return ConnectionTestResult{true, std::move(unconfirmed), true};
                if (!connection) return std::move(connection).error();
                return ConnectionTestResult{connection->protected_by_tls(), connection->station_fingerprint(),
                                            false};
            });
        }(pool, control, *addresses, endpoint, outcome),
        "connection test");

    rt::asio::steady_timer limit(co_await rt::asio::this_coro::executor, kConnectionTestLimit);
    auto first = co_await (job.wait() || limit.async_wait(rt::use_task));
    if (first.index() == 1) {
        control->stop();  // breaks off the test's connection
        // Waits until the blocking call has really ended, so nothing of the test is still running
        // on the pool when the timeout is reported.
        co_await job.wait();
        co_return fail(msg::kTestTimeout);
    }
    // After a crash outcome may still hold its placeholder, so the crash message is reported in
    // its place.
    if (std::get<0>(first) == rt::TaskEnd::Crashed)
        co_return fail(fmt::format(msg::kTestCrashed, job.crash_message()));
    co_return *outcome;
}

}  // namespace norvelle
