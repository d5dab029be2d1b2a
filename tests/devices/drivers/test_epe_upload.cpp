// EPE uploads against the simulated terminal: a single file, a software
// package from a tar archive (order, signature, missing files, failures,
// entry names refused before anything is sent) and a white list.
#include "devices/drivers/support_epe_lane.hpp"
#include "sim/epe_sim_pay.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using epelane::lane;
using epelane::val;
using stub::answer;
using stub::recorder;

namespace {

using entries_t = std::vector<std::pair<std::string, std::string>>;

// A ustar archive of regular files.
std::string make_tar(const entries_t &files)
{
    // Each entry becomes a 512-byte header, the file's bytes and zero padding up to the next
    // 512-byte boundary.
    std::string out;
    for (const auto &f : files) {
        char h[512];
        std::memset(h, 0, sizeof(h));
        // The name field holds 100 bytes, so a longer name is cut. A shorter one ends in the zeros
        // set above.
        std::memcpy(h, f.first.data(), std::min<size_t>(f.first.size(), 100));
        std::snprintf(h + 100, 8, "%07o", 0644);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        // Sizes are octal text: the 3000-byte file is written as 00000005670.
        std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(f.second.size()));
        std::snprintf(h + 136, 12, "%011o", 1700000000u);
        h[156] = '0';
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        // The checksum counts its own field as eight spaces, so this must come after every other
        // field is filled and before the sum.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : std::string(h, 512))
            sum += c;
        // Six digits and a NUL take seven bytes; the eighth keeps its space, the usual ustar
        // layout.
        std::snprintf(h + 148, 8, "%06o", sum);
        out.append(h, 512);
        out += f.second;
        // 3000 bytes leave 440 in the last block, so 72 zeros follow. The outer modulo adds
        // nothing for an empty file or an exact multiple of 512.
        out.append((512 - f.second.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of a tar archive.
    out.append(1024, '\0');
    return out;
}

// Calls the driver's upload entry directly and returns its answer. It never moves the test clock,
// so it suits uploads that end without a restart: refusals, failures and the single file.
answer upload(lane &l, const std::string &data, const std::string &name)
{
    return l.run_op(33, [&](QX_dev_t *d) {
        return d->funcs.upload_file(d, reinterpret_cast<const unsigned char *>(data.data()), data.size(), name.c_str());
    });
}

// Runs an upload that ends with the terminal restarting: the test clock
// jumps over each wait of the reboot handling until the answer is in.
answer upload_rebooting(lane &l, const std::string &data, const std::string &name)
{
    recorder r;
    // The operation is only started here, so that this thread stays free to move the clock while
    // it runs.
    stub::start_op(l.dev, 33, [&](QX_dev_t *d) {
        return d->funcs.upload_file(d, reinterpret_cast<const unsigned char *>(data.data()), data.size(), name.c_str());
    }, r);
    // The pass limit keeps a stuck upload from looping forever; the answer is then left to the
    // wait below.
    for (int i = 0; i < 10000 && r.copy().empty(); i++) {
        uint64_t left = 0;
        // The timers are looked up afresh on each pass, since either may be unset or replaced as
        // the reboot handling goes on. The first running one with time left wins, the delay timer
        // before the reconnect timer.
        stub::on_loop([&] {
            for (M_event_timer_t *t : {l.dev->delay_timer, l.dev->reconnect_timer})
                if (left == 0 && t != nullptr && M_event_timer_get_status(t))
                    left = M_event_timer_get_remaining_ms(t);
        });
        // With a timer running, the clock jumps by exactly what is left of it. Otherwise the
        // driver is waiting for real traffic, which needs a short real sleep.
        if (left != 0)
            M_event_testclock_advance(left);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return lane::wait(r);
}

// Returns the requests recorded after the first `from`, a count taken earlier with
// requests().size(). A count larger than the present list would give an invalid range.
std::vector<sim::epe_request> since(lane &l, size_t from)
{
    auto r = l.term->requests();
    return std::vector<sim::epe_request>(r.begin() + static_cast<long>(from), r.end());
}

// The readme matches none of the needed names and sits between two files that are sent, so
// skipping it shows in the request order. The 3000-byte file spans six tar blocks, the last partly
// filled.
const entries_t k_package = {{"pkg/manifest.xml", "<manifest/>"},
                             {"pkg/manifest.xml.sig", "SIGNATURE"},
                             {"pkg/readme.txt", "not sent"},
                             {"pkg/app-1.2.rpm", std::string(3000, 'R')}};

} // namespace

TEST(EpeUpload, PackageUploadedInArchiveOrderAndInstalled)
{
    epelane::testclock clock;
    lane               l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    // Counted after the open, so that the requests of the open itself are left out.
    size_t from = l.term->requests().size();
    answer a    = upload_rebooting(l, make_tar(k_package), "update.tar");
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    // The installation restarts the terminal: the open after the restart
    // follows the five requests of the upload.
    auto reqs = since(l, from);
    // Stops the test here if requests are missing, as the fixed indexes below would run past the
    // end.
    ASSERT_GT(reqs.size(), 5u);
    EXPECT_EQ(2, l.term->connections());
    EXPECT_EQ("/cgi-bin/package/clear", reqs[0].target);
    EXPECT_EQ("/cgi-bin/package/load?fileName=pkg%2Fmanifest.xml", reqs[1].target);
    EXPECT_EQ("<manifest/>", reqs[1].body);
    EXPECT_EQ("application/octet-stream", reqs[1].headers["content-type"]);
    EXPECT_EQ("/cgi-bin/package/load?fileName=pkg%2Fmanifest.xml.sig", reqs[2].target);
    // The fourth request is already the rpm: the readme before it in the archive caused none.
    EXPECT_EQ("/cgi-bin/package/load?fileName=pkg%2Fapp-1.2.rpm", reqs[3].target);
    EXPECT_EQ(std::string(3000, 'R'), reqs[3].body);
    EXPECT_EQ("/cgi-bin/package/install", reqs[4].target);
}

TEST(EpeUpload, PackageRefusals)
{
    struct row {
        const char *name;
        entries_t   files;
        QX_result_t result;
        const char *error;
    };
    // Missing names are listed as patterns in a fixed order, parted by spaces. In the dot-dot and
    // backslash rows the bad entry comes last, so the names must be checked through the whole
    // archive before the first request.
    const std::vector<row> rows = {
        {"no signature", {{"manifest.xml", "m"}, {"app.rpm", "r"}}, QX_RESULT_PARAMNOTSUPPORTED,
         "can't load package, tar was missing files: *manifest.xml.sig"},
        {"no manifest", {{"manifest.xml.sig", "s"}, {"app.rpm", "r"}}, QX_RESULT_PARAMNOTSUPPORTED,
         "can't load package, tar was missing files: *manifest.xml"},
        {"nothing", {{"notes.txt", "n"}}, QX_RESULT_PARAMNOTSUPPORTED,
         "can't load package, tar was missing files: *manifest.xml *manifest.xml.sig *.rpm"},
        {"absolute name", {{"/opt/manifest.xml", "m"}, {"manifest.xml.sig", "s"}, {"app.rpm", "r"}},
         QX_RESULT_INVALIDUSE, "archive entry not allowed: /opt/manifest.xml"},
        {"dot-dot", {{"manifest.xml", "m"}, {"manifest.xml.sig", "s"}, {"../../bin/app.rpm", "r"}},
         QX_RESULT_INVALIDUSE, "archive entry not allowed: ../../bin/app.rpm"},
        {"backslash", {{"manifest.xml", "m"}, {"manifest.xml.sig", "s"}, {"a\\app.rpm", "r"}}, QX_RESULT_INVALIDUSE,
         "archive entry not allowed: a\\app.rpm"},
    };
    // All rows share one open device, so a refused upload must leave it ready for the next.
    lane l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        size_t from = l.term->requests().size();
        answer a    = upload(l, make_tar(r.files), "update.tar");
        EXPECT_EQ(r.result, a.result);
        EXPECT_EQ(r.error, val(a, "error"));
        EXPECT_TRUE(since(l, from).empty()) << since(l, from)[0].target;
    }

    // A failed file stops the upload with the terminal's reason.
    sim::epe_fault full;
    // The HTTP status stays 200; the failure is only in the XML body, which the driver has to
    // read.
    full.match        = "package/load";
    full.status       = 200;
    full.replace      = true;
    full.content_type = "text/xml";
    full.body         = "<?xml version=\"1.0\"?>\n<result><response>1</response><responseText>disk full</responseText>"
                        "</result>\n";
    l.term->script(full);
    size_t from = l.term->requests().size();
    answer a    = upload(l, make_tar(k_package), "update.tar");
    EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
    EXPECT_EQ("Upload failed: disk full (file pkg/manifest.xml)", val(a, "error"));
    // The clear and the first load: no further file and no install follow the failure.
    EXPECT_EQ(2u, since(l, from).size());

    sim::epe_fault bad;
    bad.match        = "package/install";
    bad.status       = 200;
    bad.replace      = true;
    bad.content_type = "text/xml";
    bad.body         = "<?xml version=\"1.0\"?>\n<result><response>3</response></result>\n";
    l.term->script(bad);
    // This upload reaches the install only if the load fault scripted above no longer applies. The
    // reply carries no responseText, hence "unknown error", and the message names the archive
    // instead of an entry.
    a = upload(l, make_tar(k_package), "update.tar");
    EXPECT_EQ(QX_RESULT_DEVICE_ERROR, a.result);
    EXPECT_EQ("error installing package from update.tar: unknown error", val(a, "error"));
}

TEST(EpeUpload, UnsignedPackageOnDevelopmentTerminal)
{
    epelane::testclock clock;
    sim::epe_profile   prof;
    // The mode has to be set before the lane is built from the profile.
    prof.mode = "development";
    lane l(prof);
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);
    size_t from = l.term->requests().size();
    // The same two files are refused as "no signature" under the default profile.
    answer a    = upload_rebooting(l, make_tar({{"manifest.xml", "m"}, {"app.rpm", "r"}}), "dev.tar");
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    auto reqs = since(l, from);
    ASSERT_GT(reqs.size(), 4u);
    // Clear and two loads come first, so the install is the fourth request, one earlier than with
    // a signature.
    EXPECT_EQ("/cgi-bin/package/install", reqs[3].target);
    EXPECT_NE(std::string::npos, l.log().find("without manifest signature"));
}

TEST(EpeUpload, SingleFileAndWhiteList)
{
    epelane::testclock clock;
    lane               l;
    ASSERT_EQ(QX_RESULT_SUCCESS, l.open().result);

    answer a = upload(l, "PNGDATA", "logo.png");
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    EXPECT_EQ("PNGDATA", l.term->profile().files["pinpad/files/logo.png"]);

    // White-list names are plain names that fit the terminal's path.
    for (const std::string &bad : {std::string("WhiteList.xml/x"), "WhiteList.xml." + std::string(50, 'a')}) {
        // One name has a slash after the white list's name, the other is 64 characters long. Both
        // follow a valid entry, which must not be sent either.
        size_t from = l.term->requests().size();
        a = upload(l, make_tar({{"WhiteList.xml", "<wl/>"}, {bad, "x"}}), "wl.tar");
        EXPECT_EQ(QX_RESULT_INVALIDUSE, a.result) << bad;
        EXPECT_EQ("archive entry not allowed: " + bad, val(a, "error"));
        EXPECT_TRUE(since(l, from).empty());
    }

    // Both files, each after a clear, then the terminal restarts.
    size_t from = l.term->requests().size();
    a = upload_rebooting(l, make_tar({{"WhiteList.xml", "<whitelist/>"}, {"WhiteList.xml.sig", "SIG"}}), "wl.tar");
    EXPECT_EQ(QX_RESULT_SUCCESS, a.result) << val(a, "error");
    std::vector<std::string> t;
    for (const auto &q : since(l, from))
        t.push_back(q.target);
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ("/cgi-bin/package/clear", t[0]);
    EXPECT_EQ("/cgi-bin/file/put?path=pinpad%2Ffiles%2FWhiteList.xml", t[1]);
    EXPECT_EQ("/cgi-bin/package/clear", t[2]);
    EXPECT_EQ("/cgi-bin/file/put?path=pinpad%2Ffiles%2FWhiteList.xml.sig", t[3]);
    // Searched for instead of indexed, so its exact place after the two clear and put pairs is
    // left open.
    EXPECT_NE(t.end(), std::find(t.begin(), t.end(), "/cgi-bin/platform/restart?time=10"));
    EXPECT_EQ("<whitelist/>", l.term->profile().files["pinpad/files/WhiteList.xml"]);
}
