// Bytes a device that calls in sends before and during its open: a real
// device server on a loopback port, a driver that asks for the serial number
// ("SN?" -> "SN=<serial>" in STX/ETX/LRC frames). Each unit connects, sends
// its first part at once and the rest after the server's question, then
// hangs up; the server must end the connection with exactly one close or
// failure report and hold no client afterwards.
//
// Input: byte 0 = length of the first part (capped at the input), then the
// bytes.
#include <zorvane/devices.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<uint16_t> g_port{0};
std::atomic<size_t>   g_ends{0};

M_state_machine_status_t ask_serial(void *data, uint64_t *)
{
    auto *dev  = static_cast<QX_dev_t *>(data);
    auto *sent = static_cast<bool *>(dev->driver_data);
    if (!*sent) {
        *sent = true;
        QX_messaging_add_message(dev, reinterpret_cast<const unsigned char *>("SN?"), 3);
    }
    bool        ack = false;
    M_parser_t *p   = nullptr;
    while ((p = QX_messaging_fan_get_message(dev, &ack)) != nullptr) {
        std::string m(reinterpret_cast<const char *>(M_parser_peek(p)), M_parser_len(p));
        M_parser_destroy(p);
        if (m.rfind("SN=", 0) == 0) {
            M_hash_dict_insert(dev->result_dict, "serialnum", m.c_str() + 3);
            return M_STATE_MACHINE_STATUS_DONE;
        }
    }
    return M_STATE_MACHINE_STATUS_WAIT;
}

struct server {
    M_event_t  *el;
    std::thread thr;
    server()
    {
        el  = M_event_create(M_EVENT_FLAG_NONE);
        thr = std::thread([this] { M_event_loop(el, M_TIMEOUT_INF); });
        QX_init(el, "fuzz");
        QX_dev_type_desc_t d{};
        d.messaging_type = [] { return 3; };
        d.conns          = [] { return 0x100u; };
        d.create         = [](QX_dev_t *dev) {
            dev->driver_data         = new bool(false);
            dev->funcs.open_internal = [](QX_dev_t *dd) {
                *static_cast<bool *>(dd->driver_data) = false;
                dd->sm = M_state_machine_create(0, "SN", M_STATE_MACHINE_NONE);
                M_state_machine_insert_state(dd->sm, 1, 0, "ASK", ask_serial, nullptr, nullptr);
                return QX_RESULT_SUCCESS;
            };
            dev->funcs.destroy = [](QX_dev_t *dd) { delete static_cast<bool *>(dd->driver_data); };
            return true;
        };
        QX_dev_register_type(3, &d);
        QX_ipserver_register_log_conn(
            [](M_io_t *, const char *m) {
                unsigned p = 0;
                std::sscanf(std::strrchr(m, ' ') + 1, "%u", &p);
                g_port = static_cast<uint16_t>(p);
            },
            nullptr, nullptr,
            [](QX_ipclient_t *, const char *, uint16_t, int32_t, const char *, const char *) { g_ends++; });
        QX_ipserver_register_log_conn_failure([](void *, const char *, uint16_t, const char *, const char *) {
            g_ends++;
        });
        std::atomic<bool> started{false};
        M_event_queue_task(el, [](M_event_t *, M_event_type_t, M_io_t *, void *a) {
            QX_ipserver_start(3, 0, 2, nullptr, 0);
            static_cast<std::atomic<bool> *>(a)->store(true);
        }, &started);
        while (!started.load())
            std::this_thread::yield();
    }
};

server &S()
{
    static server *s = new server; // lives for the process
    return *s;
}

bool send_all(int fd, const char *p, size_t n)
{
    while (n != 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    S();
    if (size == 0)
        return -1;
    size_t      first = data[0] < size - 1 ? data[0] : size - 1;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    size_t      before = g_ends.load();
    int         fd     = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family      = AF_INET;
    sa.sin_port        = htons(g_port.load());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
        abort();
    send_all(fd, bytes, first);
    // The rest once the server asked (or after a short wait).
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 500) > 0) {
        char buf[512];
        if (recv(fd, buf, sizeof(buf), MSG_DONTWAIT) < 0) {
        }
    }
    send_all(fd, bytes + first, size - 1 - first);
    close(fd);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_ends.load() == before || QX_ipserver_client_count() != 0) {
        if (std::chrono::steady_clock::now() > end)
            abort(); // a connection the server never let go
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (g_ends.load() != before + 1)
        abort();
    return 0;
}
