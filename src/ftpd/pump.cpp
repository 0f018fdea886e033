// The upload pump: socket to file on a blocking thread, the same on every
// system; only receiving and waiting (native_socket.hpp) differ.
#include <algorithm>

#include "ftpd/confined_dir.hpp"
#include "ftpd/native_socket.hpp"

namespace norvelle::ftpd {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait for readiness: a stop request is seen within it.
constexpr std::chrono::milliseconds kLongestWait{100};

bool stop_requested(const NativeStream& stream) {
    return stream.should_stop && stream.should_stop();
}

StorageError stopped_error() {
    return StorageError{ErrorKind::ConnectionClosed, "transfer stopped"};
}

// What one receive did to the pump: go on at once, wait for the socket, or return out.
enum class Next { Receive, Wait, Return };

// Writes what a receive took; the stop check comes before the write, so a
// cut-off upload writes no further byte.
Next take(const NativeStream& stream, ConfinedFile& file, std::uint64_t offset, std::span<const char> bytes,
          Clock::time_point slice_end, Clock::time_point& last_data, PumpResult& out) {
    if (stop_requested(stream)) {
        out.error = stopped_error();
        return Next::Return;
    }
    auto written = file.write_all_at(bytes, offset + out.bytes);
    if (!written) {
        out.error = written.error();
        return Next::Return;
    }
    out.bytes += bytes.size();
    last_data = Clock::now();
    return last_data >= slice_end ? Next::Return : Next::Receive;
}

Next handle(const Received& got, PumpResult& out) {
    switch (got.status) {
        case Received::Status::End:
            out.finished = true;
            return Next::Return;
        case Received::Status::Interrupted:
            return Next::Receive;
        case Received::Status::Failed:
            out.error = StorageError{ErrorKind::ConnectionClosed, got.error};
            return Next::Return;
        case Received::Status::Empty:
        case Received::Status::Data:
            break;
    }
    return Next::Wait;
}

}  // namespace

PumpResult pump_socket_to_file(const NativeStream& stream, ConfinedFile& file, std::uint64_t offset,
                               std::span<char> buffer, std::chrono::milliseconds slice,
                               Clock::time_point& last_data) {
    PumpResult out;
    const auto slice_end = Clock::now() + slice;
    for (;;) {
        if (stop_requested(stream)) {
            out.error = stopped_error();
            return out;
        }
        const Received got = receive_now(stream.fd, buffer);
        const Next next =
            got.status == Received::Status::Data
                ? take(stream, file, offset, {buffer.data(), got.bytes}, slice_end, last_data, out)
                : handle(got, out);
        if (next == Next::Return) return out;
        if (next == Next::Receive) continue;
        // Nothing there: silence beyond the idle limit fails, the end of the
        // slice returns, otherwise wait for the socket.
        const auto now = Clock::now();
        if (now - last_data >= stream.idle_timeout) {
            out.error = StorageError{ErrorKind::ConnectionClosed, "data connection timed out"};
            return out;
        }
        if (now >= slice_end) return out;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(slice_end - now) +
                          std::chrono::milliseconds{1};
        wait_readable(stream.fd, std::min(left, kLongestWait));
    }
}

}  // namespace norvelle::ftpd
