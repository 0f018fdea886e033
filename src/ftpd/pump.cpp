// The upload pump: socket to file on a blocking thread, the same on every
// system; only receiving and waiting (native_socket.hpp) differ.
#include <algorithm>

#include "ftpd/confined_dir.hpp"
#include "ftpd/native_socket.hpp"

namespace norvelle::ftpd {

namespace {

using Clock = std::chrono::steady_clock;

// While a sender keeps up at least this pace, the pump waits for its next
// bytes on its thread (briefly) rather than handing the wait back to the
// event loop: a fast upload then costs few hand-overs. A slower sender, a
// trickle or silence hands the thread back as soon as the socket is empty,
// so a crowd of them holds no blocking thread while it waits.
constexpr double kKeepPaceBytesPerSecond = 8.0 * 1024 * 1024;
// The longest such wait; a stop request is also seen within it.
constexpr std::chrono::milliseconds kQuietWait{20};

bool stop_requested(const NativeStream& stream) {
    return stream.should_stop && stream.should_stop();
}

StorageError stopped_error() {
    return StorageError{ErrorKind::ConnectionClosed, "transfer stopped"};
}

bool keeps_pace(std::uint64_t bytes, Clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return static_cast<double>(bytes) >= kKeepPaceBytesPerSecond * seconds;
}

}  // namespace

PumpResult pump_socket_to_file(const NativeStream& stream, ConfinedFile& file, std::uint64_t offset,
                               std::span<char> buffer, std::chrono::milliseconds slice) {
    PumpResult out;
    const auto start = Clock::now();
    const auto slice_end = start + slice;
    for (;;) {
        // The stop is looked at before every write, so a cut-off upload
        // writes no further byte.
        if (stop_requested(stream)) {
            out.error = stopped_error();
            return out;
        }
        const Received got = stream.receive ? stream.receive(buffer) : receive_now(stream.fd, buffer);
        switch (got.status) {
            case Received::Status::Data: {
                if (stream.received) stream.received(got.bytes);
                if (stop_requested(stream)) {
                    out.error = stopped_error();
                    return out;
                }
                auto written = file.write_all_at({buffer.data(), got.bytes}, offset + out.bytes);
                if (!written) {
                    out.error = written.error();
                    return out;
                }
                out.bytes += got.bytes;
                if (Clock::now() >= slice_end) return out;
                continue;
            }
            case Received::Status::Interrupted:
                continue;
            case Received::Status::End:
                out.finished = true;
                return out;
            case Received::Status::Failed:
                out.error = StorageError{ErrorKind::ConnectionClosed, got.error};
                return out;
            case Received::Status::Empty:
                break;
        }
        const auto now = Clock::now();
        if (now >= slice_end) return out;
        if (!keeps_pace(out.bytes, now - start)) {
            out.drained = true;
            return out;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(slice_end - now) +
                          std::chrono::milliseconds{1};
        if (!wait_readable(stream.fd, std::min(left, kQuietWait))) {
            out.drained = true;
            return out;
        }
    }
}

}  // namespace norvelle::ftpd
