#pragma once
// One control connection: a coroutine that reads a command, checks it against
// the command table, runs its handler and replies, until QUIT, an error, the
// idle timeout or the server's shutdown. One timer owns the deadline every wait
// of the session runs under, and acts when it passes.
//
// The member functions live in one file per duty:
//   session.cpp           the control connection, the watchdog, the lifecycle
//   session_commands.cpp  the command table and the checks before any handler
//   session_login.cpp     USER, PASS, QUIT
//   session_settings.cpp  NOOP, SYST, FEAT, OPTS, TYPE, MODE, STRU
//   session_data.cpp      PASV, EPSV, PORT, EPRT, ABOR and the data connection
//   session_listing.cpp   LIST, NLST, MLSD, MLST, STAT
//   session_transfer.cpp  RETR, STOR, APPE, REST, ALLO
//   session_transfer_control.cpp  the control connection while a transfer runs (ABOR, STAT)
//   session_files.cpp     PWD, CWD, CDUP, SIZE, MDTM, DELE, RNFR, RNTO, MKD, RMD
//   session_tls.cpp       AUTH, PBSZ, PROT, CCC and TLS on both connections
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ftpd/server_shared.hpp"
#include "platform/native_handle.hpp"

namespace norvelle::ftpd {

class Session : public std::enable_shared_from_this<Session> {
  public:
    using tcp = boost::asio::ip::tcp;

    Session(std::shared_ptr<Server::Shared> shared, tcp::socket control);

    // Greets the client and serves it until the session ends. The session
    // keeps itself alive meanwhile and leaves the server's registry at its end.
    void start();
    rt::Executor executor() { return control_.get_executor(); }
    // Both run on the session's strand (post them there).
    void begin_close();  // finish the command under way, then say goodbye
    void cut();          // end now: transfers fail, the session closes
    // Read from the accepting side under the server's lock: the peer's address
    // never changes, the login state is atomic.
    const boost::asio::ip::address& peer() const { return peer_; }
    bool logged_in() const { return logged_in_.load(std::memory_order_relaxed); }

    struct CommandRule;
    class UploadSource;

  private:
    using Clock = std::chrono::steady_clock;

    // Where a session is in its life. It only moves down this list (become()
    // ignores a step back), so the stronger reason to end always wins: a cut
    // is not undone by a later request to close, and a client that said QUIT
    // gets no 421 after its goodbye.
    enum class Life {
        Open,      // serving commands
        Closing,   // the server shuts down: the command under way finishes, then 421
        TimedOut,  // no command within the idle limit, or no login within the login limit: 421, the end
        Cut,       // cut off by the server: transfers fail, no reply but the farewell goes out
        Quitting,  // the client said QUIT: the goodbye is the last reply
        Broken,    // the TLS handshake failed or stalled: nothing can be said any more, no farewell
        Leaving,   // the farewell, if there is one, is going out
        Ended,     // sockets closed, out of the server's registry
    };
    // What the watchdog does when the deadline passes.
    enum class Watch { None, Control, Data };
    enum class ListStyle { List, Nlst, Mlsd };

    // A command as its handler gets it, after the checks of its table row.
    struct Request {
        std::string arg;   // as the client sent it
        std::string path;  // for commands that take a path: arg resolved against the current directory
    };
    using Handler = rt::Task<void> (Session::*)(Request);

    static std::span<const CommandRule> commands();
    static const CommandRule* find_command(std::string_view verb);

    // Lifecycle and the control connection (session.cpp).
    void become(Life next);
    template <class F>
    void spawn(F body);
    void wait_for_input();
    rt::Task<void> serve();
    rt::Task<void> finish();
    void end();
    void watch(Watch what, std::chrono::milliseconds limit);
    void unwatch();
    void arm_timer();
    void on_timer();
    // The user is in: the login limit no longer applies.
    void logged_in_as(User user);
    rt::Task<std::optional<std::string>> read_command();
    // Moves what the client has sent already into inbox_ without waiting.
    boost::system::error_code take_available_input();
    rt::Task<bool> reply(int code, std::string_view text);
    rt::Task<bool> reply_lines(int code, std::string_view first, const std::vector<std::string>& lines,
                               std::string_view last);
    rt::Task<bool> write_control(std::string text);
    // Whether the client has sent control bytes that no socket readiness announces.
    bool input_waiting();
    // A reply while a transfer runs, sent without waiting (see session_transfer_control.cpp).
    void reply_now(std::string text);
    rt::Task<void> reply_error(const StorageError& error);
    // Built here rather than in the co_await expression: gcc 12 mishandles
    // brace-initialised temporaries that live across a suspension.
    rt::Task<bool> notify(EventKind kind, const std::string& path, std::uint64_t bytes = 0,
                          const std::string* old_path = nullptr);
    // Tells the listener what this peer ran into.
    void report(PeerProblemKind kind, std::string path = {});
    // Tells the listener what this connection does (logged in, uploads, closed).
    void tell(SessionEventKind kind, std::string path = {}, bool completed = false);
    // While an upload runs: its byte count, told on a timer.
    void sample_upload();

    // The checks before any handler (session_commands.cpp).
    rt::Task<void> dispatch(std::string_view line);
    // Runs the checks the table row asks for; replies and returns nothing when one fails.
    rt::Task<std::optional<Request>> prepare(const CommandRule& rule, std::string arg);
    // Resolves a path argument against the current directory; replies and
    // returns nothing when it is not acceptable.
    rt::Task<std::optional<std::string>> path_arg(std::string_view arg);

    // Data connections (session_data.cpp).
    void reset_data();
    bool data_prepared() const;
    rt::Task<bool> open_data();
    rt::Task<bool> accept_passive();
    rt::Task<bool> connect_active();
    // Writes to the open data connection under its time limit.
    rt::Task<Outcome<void>> write_data(std::string_view bytes);
    void close_data();
    rt::Task<void> passive(bool extended);
    std::unique_ptr<tcp::acceptor> listen_passive();
    rt::Task<bool> set_active(std::optional<boost::asio::ip::address> address, std::uint16_t port);

    // The control connection while a transfer runs (session_transfer_control.cpp).
    // From the 150 on: STAT tells `doing` and `path`, ABOR ends it.
    void begin_transfer(std::string doing, std::string path);
    // After the transfer, before its reply: true when the client aborted it.
    bool end_transfer();
    enum class ControlStep {
        Next,  // a command was taken: look again
        Wait,  // nothing whole yet: wait for the client
        Stop,  // a command waits for the transfer's end, or the client went away
    };
    void watch_control();
    ControlStep take_control_command();
    std::string transfer_status() const;
    rt::Task<void> reply_aborted();

    // TLS (session_tls.cpp).
    // Runs a channel call until it is done, waiting on socket for what it needs.
    rt::Task<tls::Step> drive(tcp::socket& socket, std::function<tls::Step()> call);
    rt::Task<bool> protect_data();    // the data connection's handshake, after 150
    rt::Task<void> close_data_tls();  // close_notify on the data connection
    bool tls_required() const { return shared_->options.tls_mode == TlsMode::Required; }

    // Listings (session_listing.cpp).
    rt::Task<void> listing(std::string path, ListStyle style);

    // Transfers (session_transfer.cpp).
    rt::Task<Outcome<std::uint64_t>> send_file(FileReader& reader);
    rt::Task<void> store(std::string path, UploadStart::Mode mode);

    // File commands (session_files.cpp).
    rt::Task<void> change_dir(std::string path);

    // Command handlers, one per verb (aliases share one).
    rt::Task<void> cmd_user(Request r);
    rt::Task<void> cmd_pass(Request r);
    rt::Task<void> cmd_quit(Request r);
    rt::Task<void> cmd_noop(Request r);
    rt::Task<void> cmd_syst(Request r);
    rt::Task<void> cmd_feat(Request r);
    rt::Task<void> cmd_opts(Request r);
    rt::Task<void> cmd_help(Request r);
    rt::Task<void> cmd_stat(Request r);
    rt::Task<void> cmd_pwd(Request r);
    rt::Task<void> cmd_cwd(Request r);
    rt::Task<void> cmd_cdup(Request r);
    rt::Task<void> cmd_type(Request r);
    rt::Task<void> cmd_mode(Request r);
    rt::Task<void> cmd_stru(Request r);
    rt::Task<void> cmd_pasv(Request r);
    rt::Task<void> cmd_epsv(Request r);
    rt::Task<void> cmd_port(Request r);
    rt::Task<void> cmd_eprt(Request r);
    rt::Task<void> cmd_list(Request r);
    rt::Task<void> cmd_nlst(Request r);
    rt::Task<void> cmd_mlsd(Request r);
    rt::Task<void> cmd_mlst(Request r);
    rt::Task<void> cmd_size(Request r);
    rt::Task<void> cmd_mdtm(Request r);
    rt::Task<void> cmd_retr(Request r);
    rt::Task<void> cmd_stor(Request r);
    rt::Task<void> cmd_appe(Request r);
    rt::Task<void> cmd_rest(Request r);
    rt::Task<void> cmd_dele(Request r);
    rt::Task<void> cmd_rnfr(Request r);
    rt::Task<void> cmd_rnto(Request r);
    rt::Task<void> cmd_mkd(Request r);
    rt::Task<void> cmd_rmd(Request r);
    rt::Task<void> cmd_allo(Request r);
    rt::Task<void> cmd_abor(Request r);
    rt::Task<void> cmd_auth(Request r);
    rt::Task<void> cmd_pbsz(Request r);
    rt::Task<void> cmd_prot(Request r);
    rt::Task<void> cmd_ccc(Request r);

    std::shared_ptr<Server::Shared> shared_;
    tcp::socket control_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer progress_timer_;
    std::uint64_t session_id_;
    std::string upload_path_;            // the upload under way, for its progress events; empty for none
    std::optional<std::uint64_t> allo_;  // the size ALLO announced for the next upload
    std::unique_ptr<Storage> storage_;
    Life life_ = Life::Open;
    std::string inbox_;  // received control bytes not yet taken as commands
    std::string cwd_ = "/";
    std::optional<User> user_;
    std::string pending_user_;
    std::atomic<bool> logged_in_{false};
    bool ever_logged_in_ = false;  // at any time on this connection
    std::size_t login_failures_ = 0;
    std::optional<std::string> rename_from_;
    std::uint64_t rest_ = 0;
    boost::asio::ip::address peer_;
    boost::asio::ip::address local_;

    // FTPS: the control connection's channel after AUTH TLS, whether data
    // connections are protected (PROT P), and the tag this session's TLS
    // sessions carry, which a resumed data connection must show.
    std::optional<tls::Channel> control_tls_;
    std::optional<tls::Channel> data_tls_;
    bool pbsz_ = false;
    bool protect_data_ = false;
    std::uint64_t tls_tag_ = 0;
    bool tls_refused_ = false;  // AUTH was answered "unknown" (FTPS is off), and no USER came after it

    // Data connection state: at most one of passive_/active_ is set.
    std::unique_ptr<tcp::acceptor> passive_;
    std::optional<tcp::endpoint> active_;
    std::unique_ptr<tcp::socket> data_;
    bool epsv_all_ = false;
    bool data_timed_out_ = false;

    Watch watch_ = Watch::None;
    Clock::time_point deadline_ = Clock::time_point::max();
    // Beside the deadline of the wait under way: the end of the login limit,
    // from the connection's arrival until a login, whatever the session does
    // meanwhile; and whether it passed.
    Clock::time_point login_deadline_;
    bool login_expired_ = false;
    bool timer_armed_ = false;
    bool reading_command_ = false;
    bool native_busy_ = false;  // a storage thread reads data_ directly
    // The data socket while a storage thread has it outside the event loop.
    std::optional<platform::NativeSocket> released_data_;
    // True once the transfer under way must end (a cut, an ABOR); read by the storage's threads.
    std::atomic<bool> abort_transfer_{false};

    // The transfer under way, from its 150 to its end, as STAT tells it; the
    // byte count grows on the storage's threads.
    struct Transfer {
        std::string doing;
        std::string path;
    };
    std::optional<Transfer> transfer_;
    std::atomic<std::uint64_t> transfer_bytes_{0};
    bool abort_requested_ = false;  // the client sent ABOR during the transfer
    // The wait on the control connection during a transfer, and its number:
    // a wait that ends after its transfer finds a newer number and does nothing.
    bool control_watched_ = false;
    std::uint64_t control_watch_ = 0;
    // What the control connection did not take at once of a reply given
    // during a transfer; it goes out before the next reply.
    std::string outbox_;
};

}  // namespace norvelle::ftpd
