// Firmware images of 1 MiB sent to the simulated Spectrum Pro over a pty
// (115200 8N1), the reader and its SmartPIN L100 answering at once:
//   - reader: "SP K21 APP V1.00.000.BIN", 1048576 bytes (a 256-byte block,
//     then 4 KiB blocks);
//   - L100: 832 + 1 MiB bytes, 1024-byte bootloader blocks, through the
//     reader's passthrough.
// Each iteration runs the driver's upload and then a minimal hand-written
// chunker that sends the same frames (checked byte for byte against the
// driver's on the first iteration) to a second simulator, one frame per
// answer. Reported: process CPU per image (driver and simulator, chunker
// and simulator) as medians over the interleaved iterations, and their
// ratio (chunker / driver: 1.0 means the driver's block and frame building
// costs no more than the bare chunker's).
#include "devices/drivers/idtech/qx_sppro.h"
#include "sim/l100_sim.hpp"
#include "sim/sppro_sim.hpp"
#include "support/dev_stub.hpp"

#include <benchmark/benchmark.h>

#include <zorvane/devices.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Covers every thread of the process, so a figure taken from it includes the simulators.
double cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Covers the calling thread alone, so it has to be called on the thread being measured.
double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU of the framework's loop thread, where the driver builds, frames and
// writes its blocks and takes the answers.
double loop_cpu_ms()
{
    double v = 0;
    // The clock is read inside the job so that it is the loop thread's own. v is captured by
    // reference and returned at once, which relies on on_loop returning only after the job has
    // run.
    stub::on_loop([&] { v = thread_cpu_ms(); });
    return v;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values; for the 7 iterations used here
    // it is entry 3.
    return v[v.size() / 2];
}

std::string reader_image()
{
    std::string f(1u << 20, '\0');
    // i * 7 alone repeats every 256 bytes, which would make the blocks alike. The shifted term
    // adds 1 for each 512 bytes: offsets 0 and 256 both hold 0, offset 512 holds 1. A block sent
    // twice or out of order is thus more likely to show in the comparison.
    for (size_t i = 0; i < f.size(); i++)
        f[i] = static_cast<char>(i * 7 + (i >> 9));
    return f;
}

std::string l100_image()
{
    std::string f(832 + (1u << 20), '\0');
    // The filler has a period of 61, which does not divide the 1024-byte block, so neighbouring
    // blocks start at different points of the pattern.
    for (size_t i = 0; i < f.size(); i++)
        f[i] = static_cast<char>(0x30 + i % 61);
    // The load address 0x00012000, high byte first, where l100_payloads reads it back.
    f[18] = '\x00', f[19] = '\x01', f[20] = '\x20', f[21] = '\x00';
    const std::string v = "Version 1.04.002", d = "SmartPIN L100 (US)";
    // Two entries of tag, length and text: 01 with 16 characters, then 02 with 18, 38 bytes in
    // all. They overwrite as many filler bytes at offset 64, so the image keeps its size.
    std::string hdr = "\x01" + std::string(1, static_cast<char>(v.size())) + v + "\x02" +
                      std::string(1, static_cast<char>(d.size())) + d;
    f.replace(64, hdr.size(), hdr);
    return f;
}

// Builds the simulator for the driver and for the chunker alike, so both sides talk to the same
// setup. The pinpad is configured before start, and its status gives a block size of 1024, the
// value the chunker is called with.
std::unique_ptr<sim::spectrum::reader> make_reader(std::string *path)
{
    auto l = sim::link_pty();
    *path  = l->slave_path();
    auto r = std::make_unique<sim::spectrum::reader>(std::move(l), false);
    r->set_pinpad(true, true);
    r->pinpad().set_status(sim::l100::bootloader_status(1024));
    r->start();
    return r;
}

// ---- the driver ----

struct driver_rig {
    std::string                            path;
    // The initializer writes into path, so path must stay declared above rd; members are
    // initialized in the order of their declaration.
    std::unique_ptr<sim::spectrum::reader> rd = make_reader(&path);
    QX_dev_t                              *dev = nullptr;
    bool                                   ok  = false;
    driver_rig()
    {
        dev = QX_create(QX_CONN_SERIAL, QX_IDTECH_DEV_SPECTRUM_PRO, path.c_str(), nullptr, 0);
        stub::recorder o;
        // back() is read only after the wait has seen a callback. The constructor cannot return a
        // failure, so users must test ok first.
        ok = dev != nullptr && QX_open(dev, stub::recorder::cb, &o, nullptr, 0) == QX_RESULT_SUCCESS &&
             o.wait(1, 20000) && o.copy().back().result == QX_RESULT_SUCCESS;
    }
    ~driver_rig()
    {
        if (dev != nullptr) {
            stub::recorder c;
            if (QX_close(dev, stub::recorder::cb, &c))
                c.wait(1, 20000);
            stub::recorder d;
            if (QX_destroy(dev, stub::recorder::cb, &d))
                d.wait(1, 20000);
            stub::on_loop([] {});
        }
        // The reader stops last, since closing the handle may still need its answers.
        rd->stop();
    }
    bool upload(const std::string &file, const char *name)
    {
        stub::recorder r;
        if (QX_dev_upload_file_data(dev, reinterpret_cast<const unsigned char *>(file.data()), file.size(), name,
                                    stub::recorder::cb, &r) != QX_RESULT_SUCCESS)
            return false;
        // A refused call, no callback within 120 s and an unsuccessful result all come back as
        // false.
        return r.wait(1, 120000) && r.copy().back().result == QX_RESULT_SUCCESS;
    }
};

// ---- the hand-written chunker ----

void le(std::string *out, uint64_t v, size_t n)
{
    // Appends the low n bytes of v, lowest first, and drops the rest: 4100 (0x1004) in two bytes
    // becomes 04 10.
    for (size_t i = 0; i < n; i++)
        out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Request payloads of a reader image: start, blocks (256, then 4 KiB), finish.
std::vector<std::string> reader_payloads(const std::string &file, const std::string &stem)
{
    std::vector<std::string> out;
    std::string              body;
    // The body is the name's length, the name, seven fixed bytes and the file size. For the
    // 20-character stem that is 2 + 20 + 7 + 4 = 33 bytes, so the length after the command is 21
    // 00.
    le(&body, stem.size(), 2);
    body += stem;
    // The explicit length is needed because the literal holds zero bytes; without it the string
    // would end at the first one.
    body += std::string("\x01\x00\x00\x00\x00\x04\x00", 7);
    le(&body, file.size(), 4);
    std::string start = "\x72\x46\x80";
    le(&start, body.size(), 2);
    out.push_back(start + body);
    size_t off = 0;
    for (uint64_t blk = 0; off < file.size(); blk++) {
        // A 1048576-byte image gives one block of 256, 255 blocks of 4096 and a last one of 3840,
        // numbered 0 to 256. With start and finish that makes 259 payloads.
        size_t      n = blk == 0 ? 256 : std::min<size_t>(4096, file.size() - off);
        std::string p = "\x72\x46\x81";
        // The length also covers the block number and the data size, two bytes each: 4096 data
        // bytes give 4100.
        le(&p, n + 4, 2);
        le(&p, blk, 2);
        le(&p, n, 2);
        p.append(file, off, n);
        out.push_back(std::move(p));
        off += n;
    }
    out.push_back(std::string("\x72\x46\x82\x00\x00", 5));
    return out;
}

// Request payloads of an L100 image through passthrough: on, start update,
// bootloader status, header blocks, data blocks, footer, off.
std::vector<std::string> l100_payloads(const std::string &file, size_t bsize)
{
    std::vector<std::string> out;
    out.push_back(std::string("\x72\x46\x20\x01\x00\x01", 6));
    out.push_back(std::string("\x78\x46\x7A\x49\x52\x46\x57\x00\x00\x00\x00\x00\x00\x00\x00", 15));
    out.push_back("\x78\x46\x01");
    // Read as unsigned so that a byte of 0x80 or more is not sign-extended before the shifts.
    auto h    = reinterpret_cast<const unsigned char *>(file.data());
    uint32_t addr = (static_cast<uint32_t>(h[18]) << 24) | (static_cast<uint32_t>(h[19]) << 16) |
                    (static_cast<uint32_t>(h[20]) << 8) | h[21];
    // The header is the 512 bytes from offset 64, sent as two blocks whose address field holds
    // just the index 0 or 1.
    for (uint32_t i = 0; i < 2; i++) {
        std::string p = "\x42";
        le(&p, i, 4);
        p.append(file, 64 + 256 * i, 256);
        out.push_back(std::move(p));
    }
    // Data starts at 576, after the header, and ends 256 bytes before the end, where the footer
    // begins. The 1049408-byte image leaves 1048576 bytes, exactly 1024 blocks. The data must be a
    // multiple of bsize, or the last block would run into the footer.
    for (size_t off = 576; off + 256 < file.size(); off += bsize, addr += static_cast<uint32_t>(bsize)) {
        std::string p = "\x42";
        le(&p, addr, 4);
        p.append(file, off, bsize);
        out.push_back(std::move(p));
    }
    // The footer takes the all-ones address in place of a load address.
    std::string f = "\x42\xFF\xFF\xFF\xFF";
    f.append(file, file.size() - 256, 256);
    out.push_back(std::move(f));
    out.push_back(std::string("\x72\x46\x20\x01\x00\x00", 6));
    return out;
}

struct port {
    int         fd = -1;
    std::string in;
    explicit port(const std::string &path)
    {
        // O_NOCTTY keeps the pty from becoming the process's controlling terminal.
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            // Frames are binary, so the terminal must not interpret or translate bytes such as 03
            // or 0D.
            cfmakeraw(&t);
            cfsetspeed(&t, B115200);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~port()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool write_all(const std::string &b)
    {
        size_t off = 0;
        while (off < b.size()) {
            // A write may take only part of the frame, so the rest is sent from off. An
            // interrupted write is retried; any other failure ends the exchange.
            ssize_t n = ::write(fd, b.data() + off, b.size() - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // One framed request, then one whole framed answer.
    bool exchange(const std::string &payload, std::string *frame)
    {
        // Both check bytes cover the payload only, not the leading 02 or the length. The payload
        // 78 46 01 gives XOR 3F and sum BF, so the frame is 02 03 00 78 46 01 3F BF 03.
        unsigned char lrc = 0, sum = 0;
        for (char c : payload) {
            lrc = static_cast<unsigned char>(lrc ^ static_cast<unsigned char>(c));
            sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
        }
        frame->clear();
        frame->push_back('\x02');
        le(frame, payload.size(), 2);
        *frame += payload;
        frame->push_back(static_cast<char>(lrc));
        frame->push_back(static_cast<char>(sum));
        frame->push_back('\x03');
        if (!write_all(*frame))
            return false;
        for (;;) {
            // The length can be read once three bytes are in; a whole frame is that length plus 6
            // bytes of framing. Buffered bytes are tried before polling, and whatever follows the
            // frame stays in the buffer for the next exchange.
            if (in.size() >= 3) {
                size_t len = static_cast<unsigned char>(in[1]) | (static_cast<size_t>(static_cast<unsigned char>(in[2])) << 8);
                if (in.size() >= len + 6) {
                    in.erase(0, len + 6);
                    return true;
                }
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                return false;
            char    buf[4096];
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n <= 0)
                return false;
            in.append(buf, static_cast<size_t>(n));
        }
    }
};

std::vector<std::string> hexes(const std::vector<std::string> &payloads)
{
    std::vector<std::string> out;
    out.reserve(payloads.size());
    // The simulator's request log is compared as hex text, so the payloads are brought to the same
    // form.
    for (const auto &p : payloads)
        out.push_back(sim::nga::tohex(p));
    return out;
}

void BM_FirmwareImages(benchmark::State &s)
{
    stub::loop();
    if (QX_dev_type_desc(QX_IDTECH_DEV_SPECTRUM_PRO) == nullptr)
        QX_dev_spectrum_pro_register();
    const std::string rimg = reader_image(), pimg = l100_image();
    const char       *rname = "SP K21 APP V1.00.000.BIN";
    driver_rig        drv;
    if (!drv.ok) {
        s.SkipWithError("open failed");
        return;
    }
    std::string cpath;
    auto        crd = make_reader(&cpath);
    std::vector<double> d_rd, d_pp, c_rd, c_pp;     // process CPU, simulator included
    std::vector<double> ds_rd, ds_pp, cs_rd, cs_pp; // the sending side alone
    bool                checked = false;
    for (auto _ : s) {
        for (int img = 0; img < 2; img++) {
            // Opening the device comes before this, so the log may already hold requests; the mark
            // limits the comparison to this upload.
            size_t d0 = drv.rd->requests().size();
            // The loop clock is read before t0 and again after t1, which keeps the two extra jobs
            // on the loop out of the process figure.
            double l0 = loop_cpu_ms();
            double t0 = cpu_ms();
            bool   ok = img == 0 ? drv.upload(rimg, rname) : drv.upload(pimg, "l100_app");
            double t1 = cpu_ms();
            (img == 0 ? ds_rd : ds_pp).push_back(loop_cpu_ms() - l0);
            if (!ok) {
                s.SkipWithError("driver upload failed");
                return;
            }
            (img == 0 ? d_rd : d_pp).push_back(t1 - t0);

            size_t c0 = crd->requests().size();
            t0        = cpu_ms();
            // The chunker runs on this thread, so its own clock can be read directly, with no job
            // on the loop.
            l0        = thread_cpu_ms();
            // Built inside the timed part, because the driver's figure includes building its
            // blocks too. The stem is the driver's file name without ".BIN".
            std::vector<std::string> pl = img == 0 ? reader_payloads(rimg, "SP K21 APP V1.00.000")
                                                   : l100_payloads(pimg, 1024);
            {
                // The inner scope closes the port before the clocks are read, so opening and
                // closing it count for the chunker.
                port        p(cpath);
                std::string frame;
                for (const auto &x : pl) {
                    if (!p.exchange(x, &frame)) {
                        s.SkipWithError("chunker exchange failed");
                        return;
                    }
                }
            }
            (img == 0 ? cs_rd : cs_pp).push_back(thread_cpu_ms() - l0);
            t1 = cpu_ms();
            (img == 0 ? c_rd : c_pp).push_back(t1 - t0);
            if (!checked) {
                auto dr = drv.rd->requests();
                auto cr = crd->requests();
                std::vector<std::string> dsent(dr.begin() + static_cast<long>(d0), dr.end());
                std::vector<std::string> csent(cr.begin() + static_cast<long>(c0), cr.end());
                // Two checks in one: the driver sent exactly the chunker's payloads, and the
                // second simulator received the same list. This runs after the clocks are read and
                // adds nothing to the samples.
                if (dsent != hexes(pl) || csent != dsent) {
                    s.SkipWithError(img == 0 ? "reader frames differ" : "L100 frames differ");
                    return;
                }
            }
        }
        // Set only after both images are done, so the first iteration compares the reader's frames
        // and the L100's.
        checked = true;
    }
    s.counters["drv_reader_cpu_ms"] = median(d_rd);
    s.counters["chk_reader_cpu_ms"] = median(c_rd);
    s.counters["drv_l100_cpu_ms"]   = median(d_pp);
    s.counters["chk_l100_cpu_ms"]   = median(c_pp);
    // Chunker over driver: medians of 12 ms and 10 ms give 1.2, meaning the driver used less CPU.
    s.counters["ratio_reader"]      = median(c_rd) / median(d_rd);
    s.counters["ratio_l100"]        = median(c_pp) / median(d_pp);
    s.counters["drv_side_reader_ms"] = median(ds_rd);
    s.counters["chk_side_reader_ms"] = median(cs_rd);
    s.counters["drv_side_l100_ms"]   = median(ds_pp);
    s.counters["chk_side_l100_ms"]   = median(cs_pp);
    // Compares the sending threads alone, so the simulators' work, present in both process
    // figures, does not pull the ratio towards 1.
    s.counters["side_ratio_reader"]  = median(cs_rd) / median(ds_rd);
    s.counters["side_ratio_l100"]    = median(cs_pp) / median(ds_pp);
    crd->stop();
}

} // namespace

// An odd count makes the median a true middle sample.
BENCHMARK(BM_FirmwareImages)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
