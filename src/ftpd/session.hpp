#pragma once
// One control connection: a coroutine that reads a command, checks it against
// the command table, runs its handler and replies, until QUIT, an error, the
// idle timeout or the server's shutdown. One timer owns the deadline every wait
// of the session runs under, and acts when it passes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "ftpd/server_shared.hpp"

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

    struct CommandSpec;
    class UploadSource;

private:
    static std::span<const CommandSpec> commands();
    static const CommandSpec* find_command(std::string_view verb);

private:
    using Clock = std::chrono::steady_clock;
    // What the watchdog does when the deadline passes.
    enum class Watch { None, Control, Data };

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

    rt::Task<std::optional<std::string>> read_command();
    // Moves what the client has sent already into inbox_ without waiting.
    boost::system::error_code take_available_input();
    rt::Task<void> dispatch(std::string_view line);
    rt::Task<bool> reply(int code, std::string_view text);
    rt::Task<bool> reply_lines(int code, std::string_view first, const std::vector<std::string>& lines,
                               std::string_view last);
    rt::Task<bool> write_control(std::string text);
    rt::Task<void> reply_error(const StorageError& error);
    // Resolves a path argument against the current directory; replies and
    // returns nothing when it is not acceptable.
    rt::Task<std::optional<std::string>> path_arg(std::string_view arg);
    // Built here rather than in the co_await expression: gcc 12 mishandles
    // brace-initialised temporaries that live across a suspension.
    rt::Task<bool> notify(EventKind kind, const std::string& path, std::uint64_t bytes = 0,
                          const std::string* old_path = nullptr);

    // Data connections.
    void reset_data();
    bool data_prepared() const;
    rt::Task<bool> open_data();
    rt::Task<bool> send_data(std::string_view bytes);
    void close_data();

    // Command handlers.
    rt::Task<void> cmd_user(std::string arg);
    rt::Task<void> cmd_pass(std::string arg);
    rt::Task<void> cmd_quit(std::string arg);
    rt::Task<void> cmd_noop(std::string arg);
    rt::Task<void> cmd_syst(std::string arg);
    rt::Task<void> cmd_feat(std::string arg);
    rt::Task<void> cmd_opts(std::string arg);
    rt::Task<void> cmd_help(std::string arg);
    rt::Task<void> cmd_stat(std::string arg);
    rt::Task<void> cmd_pwd(std::string arg);
    rt::Task<void> cmd_cwd(std::string arg);
    rt::Task<void> cmd_cdup(std::string arg);
    rt::Task<void> cmd_type(std::string arg);
    rt::Task<void> cmd_mode(std::string arg);
    rt::Task<void> cmd_stru(std::string arg);
    rt::Task<void> cmd_pasv(std::string arg);
    rt::Task<void> cmd_epsv(std::string arg);
    rt::Task<void> cmd_port(std::string arg);
    rt::Task<void> cmd_eprt(std::string arg);
    rt::Task<void> cmd_list(std::string arg);
    rt::Task<void> cmd_nlst(std::string arg);
    rt::Task<void> cmd_mlsd(std::string arg);
    rt::Task<void> cmd_mlst(std::string arg);
    rt::Task<void> cmd_size(std::string arg);
    rt::Task<void> cmd_mdtm(std::string arg);
    rt::Task<void> cmd_retr(std::string arg);
    rt::Task<void> cmd_stor(std::string arg);
    rt::Task<void> cmd_appe(std::string arg);
    rt::Task<void> cmd_rest(std::string arg);
    rt::Task<void> cmd_dele(std::string arg);
    rt::Task<void> cmd_rnfr(std::string arg);
    rt::Task<void> cmd_rnto(std::string arg);
    rt::Task<void> cmd_mkd(std::string arg);
    rt::Task<void> cmd_rmd(std::string arg);
    rt::Task<void> cmd_allo(std::string arg);
    rt::Task<void> cmd_abor(std::string arg);

    rt::Task<void> passive(bool extended);
    rt::Task<void> store(std::string arg, UploadStart::Mode mode);
    rt::Task<void> listing(std::string arg, int style);
    rt::Task<bool> set_active(std::optional<boost::asio::ip::address> address, std::uint16_t port);

    std::shared_ptr<Server::Shared> shared_;
    tcp::socket control_;
    boost::asio::steady_timer timer_;
    std::unique_ptr<Storage> storage_;
    std::string inbox_;  // received control bytes not yet taken as commands
    std::string cwd_ = "/";
    std::optional<User> user_;
    std::string pending_user_;
    std::optional<std::string> rename_from_;
    std::uint64_t rest_ = 0;
    boost::asio::ip::address peer_;
    boost::asio::ip::address local_;

    // Data connection state: at most one of passive_/active_ is set.
    std::unique_ptr<tcp::acceptor> passive_;
    std::optional<tcp::endpoint> active_;
    std::unique_ptr<tcp::socket> data_;
    bool epsv_all_ = false;

    Watch watch_ = Watch::None;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool native_busy_ = false;  // a storage thread reads data_ directly
    // The data socket while a storage thread has it outside the event loop.
    std::optional<int> released_data_;
    std::atomic<bool> abort_transfer_{false};
    bool timer_armed_ = false;
    bool ended_ = false;
    bool reading_command_ = false;
    bool timed_out_ = false;
    bool data_timed_out_ = false;
    bool closing_ = false;
    bool cut_ = false;
    bool quit_ = false;
};

}  // namespace norvelle::ftpd
