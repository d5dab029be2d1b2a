#!/usr/bin/env python3
"""Generates qx_rba_res.h and qx_rba_res.cpp: the screens the RBA and UPP
drivers write to their terminals (form XML per terminal model, the idle-screen
logo per screen size, the approval videos, the hardware parameter file), each
a constant byte array with a 32-bit length beside it.

Run from this directory: python3 gen_res.py [--videos DIR]
The approval videos are encoded with ffmpeg (libvpx) when it is installed;
otherwise the WebM files of an earlier run found in DIR are used."""

import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# ---- forms ----------------------------------------------------------------

RBA_MODELS = {
    # name: (width, height, forms, battery, radios)
    "ipp320": (128, 64, "sacvd", False, False),
    "ipp350": (320, 240, "sacvd", False, False),
    "isc250": (480, 272, "sacvd", False, True),
    "isc350": (640, 480, "sacvd", False, True),
    "isc480": (800, 480, "sacvd", False, True),
    "icm122": (128, 64, "sacvd", True, False),
    "imp657": (320, 240, "sacvd", True, True),
    "iup250": (128, 64, "scvd", False, False),
    "iuc285": (128, 64, "cvd", False, False),
}
UPP_MODELS = {
    # name: (width, height, forms, approval forms)
    "l8000": (800, 480, "sacvd", True),
    "l7000": (800, 480, "sacvd", True),
    "l5000": (480, 320, "sacvd", True),
    "l3000": (320, 240, "sacvd", False),
    "m5000": (320, 480, "sacvd", True),
    "lk2500": (320, 240, "sacvd", False),
    "s2000": (240, 320, "sacvd", False),
    "s4000": (640, 240, "cd", False),
    "s5000": (240, 320, "sacvd", False),
    "s8000": (320, 160, "cd", False),
}
FORM_KEYS = {"s": "qfcsel", "a": "qfasel", "c": "qfccod", "v": "qfamtv", "d": "qfad"}


def template(w, h):
    if h <= 64:
        return "TEMPLLD.HTM"
    if w < h:
        return "TEMPLLP.HTM"
    return "TEMPLLIMG.HTM"


class Form:
    def __init__(self, name, w, h, tmpl):
        self.lines = [
            '<?xml version="1.0" encoding="UTF-8"?>',
            '<Form name="%s" width="%d" height="%d" template="%s" timeout="0">' % (name, w, h, tmpl),
        ]
        self.w, self.h = w, h

    def el(self, kind, **attrs):
        a = " ".join('%s="%s"' % (k, v) for k, v in attrs.items())
        self.lines.append("  <%s %s/>" % (kind, a))

    def text(self):
        return "\n".join(self.lines + ["</Form>", ""]).encode()


def font(h):
    return "FONT_S" if h <= 64 else ("FONT_M" if h <= 272 else "FONT_L")


def buttons(f, ids, captions=None, var=None, top=None):
    w, h = f.w, f.h
    n = len(ids)
    small = h <= 64
    bh = h // 4 if small else h // 7
    y0 = top if top is not None else (h // 4 if small else h // 3)
    for i, bid in enumerate(ids):
        attrs = dict(id=bid, x=2 if small else w // 10, y=y0 + i * (bh + 2), w=w - 4 if small else w * 8 // 10,
                     h=bh, font=font(h))
        if captions is not None:
            attrs["caption"] = captions[i]
        if var is not None and i < len(var):
            attrs["var"] = var[i]
        attrs["visible"] = "0"
        f.el("Button", **attrs)


def form_qfcsel(w, h, prompt_var):
    f = Form("QFCSEL", w, h, "TEMPMENU.HTM")
    f.el("Label", id=prompt_var, x=0, y=0, w=w, h=max(12, h // 6), font=font(h), var=prompt_var)
    large = w * h >= 480 * 272
    ids = ["btna", "btnb", "btnc", "btnd"] + (["btne"] if large else [])
    caps = ["105", "104", "107", "108", "117"][: len(ids)]
    buttons(f, ids, captions=caps)
    return f.text()


def form_qfasel(w, h):
    f = Form("QFASEL", w, h, "TEMPMENU.HTM")
    if h <= 64:
        f.el("Label", id="PROMPTLINE0", x=0, y=0, w=w, h=10, font=font(h), var="PROMPTLINE0")
        f.el("Label", id="PROMPTLINE1", x=0, y=10, w=w, h=10, font=font(h), var="PROMPTLINE1")
    else:
        f.el("Label", id="PROMPTLINE1", x=0, y=0, w=w, h=h // 6, font=font(h), var="PROMPTLINE1")
    buttons(f, ["btna", "btnb", "btnc"], var=["CB1", "CB2", "CB3"])
    others = ["btno"] + ([] if h <= 64 else ["btnn"])
    caps = ["115", "113"][: len(others)]
    buttons(f, others, captions=caps, top=h - (h // 4 if h <= 64 else h // 7) - 2)
    return f.text()


def form_qfccod(w, h):
    f = Form("QFCCOD", w, h, template(w, h))
    f.el("Label", id="PROMPTLINE1", x=0, y=0, w=w, h=max(12, h // 5), font=font(h), var="PROMPTLINE1")
    f.el("Image", id="imgctls", x=w // 8, y=h // 3, w=w // 3, h=h // 3, src="CTLSLOGO.PNG")
    f.el("Image", id="imgswipe", x=w // 2, y=h // 3, w=w // 3, h=h // 3, src="SWIPE.PNG")
    return f.text()


def form_qfamtv(w, h):
    f = Form("QFAMTV", w, h, template(w, h))
    f.el("Label", id="PROMPTLINE1", x=0, y=0, w=w, h=max(12, h // 4), font=font(h), var="PROMPTLINE1")
    buttons(f, ["btny", "btnn"], captions=["118", "113"], top=h // 2)
    return f.text()


def form_qfad(w, h, rba, battery=False, radios=False):
    f = Form("QFAD", w, h, template(w, h))
    if rba:
        f.el("LoopImage", id="imgad", x=0, y=0, w=w, h=h, src="QFAD.PNG", interval="5000")
    else:
        f.el("Image", id="imgad", x=0, y=0, w=w, h=h, src="QFAD.PNG")
    if battery:
        f.el("BatteryMeter", id="battery", x=w - 24, y=0, w=24, h=10)
    if radios:
        f.el("BluetoothIndicator", id="bt", x=w - 60, y=0, w=16, h=16)
        f.el("WifiIndicator", id="wifi", x=w - 40, y=0, w=16, h=16)
    return f.text()


def form_approval(w, h, brand):
    name = "QFAPPR" + brand.upper()
    f = Form(name, w, h, template(w, h))
    f.el("Multimedia", id="video", type="video", x=0, y=0, w=w, h=h, src=name + ".WEBM", autostart="1",
         volume="160", loop="0")
    return f.text()


# ---- pictures -------------------------------------------------------------

def logo_pixels(w, h):
    """A border and a diagonal 'Z' as the lit pixels."""
    lit = set()
    t = max(1, min(w, h) // 32)
    for x in range(w):
        for k in range(t):
            lit.add((x, k))
            lit.add((x, h - 1 - k))
    for y in range(h):
        for k in range(t):
            lit.add((k, y))
            lit.add((w - 1 - k, y))
    x0, x1 = w // 4, w * 3 // 4
    y0, y1 = h // 4, h * 3 // 4
    for x in range(x0, x1):
        for k in range(t * 2):
            lit.add((x, y0 + k))
            lit.add((x, y1 - k))
    for i in range(x1 - x0):
        y = y1 - (i * (y1 - y0)) // max(1, x1 - x0)
        for k in range(t * 2):
            lit.add((x0 + i, min(h - 1, y + k - t)))
    return lit


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(w, h, bw):
    lit = logo_pixels(w, h)
    rows = bytearray()
    if bw:
        for y in range(h):
            rows.append(0)
            for xb in range(0, w, 8):
                byte = 0
                for bit in range(8):
                    x = xb + bit
                    if x < w and (x, y) not in lit:
                        byte |= 0x80 >> bit
                rows.append(byte)
        ihdr = struct.pack(">IIBBBBB", w, h, 1, 0, 0, 0, 0)
    else:
        for y in range(h):
            rows.append(0)
            for x in range(w):
                rows += bytes((0xFF, 0xFF, 0xFF)) if (x, y) in lit else bytes((0x10, 0x3A, 0x6B))
        ihdr = struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            png_chunk(b"IEND", b""))


def bmp_bw(w, h):
    lit = logo_pixels(w, h)
    stride = ((w + 31) // 32) * 4
    pixels = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(stride)
        for x in range(w):
            if (x, y) not in lit:
                row[x // 8] |= 0x80 >> (x % 8)
        pixels += row
    palette = bytes((0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0))
    offset = 14 + 40 + len(palette)
    header = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 1, 0, len(pixels), 2835, 2835, 2, 2)
    return header + info + palette + bytes(pixels)


LOGOS = [(320, 240), (800, 480), (640, 480), (480, 320), (320, 480), (240, 320), (640, 240)]

# ---- videos ---------------------------------------------------------------

BRANDS = {"mc": "0xEB001B", "visa": "0x1A1F71", "disc": "0xFF6000"}
VIDEO_SIZES = [(480, 320), (320, 240)]


def videos(cache):
    out = {}
    ffmpeg = subprocess.run(["which", "ffmpeg"], capture_output=True).returncode == 0
    for brand, colour in BRANDS.items():
        for w, h in VIDEO_SIZES:
            name = "dev_res_%s_approval_%dx%d" % (brand, w, h)
            path = os.path.join(cache, name + ".webm")
            if ffmpeg:
                subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "color=c=%s:s=%dx%d:d=1:r=10" % (colour, w, h), "-vf",
                                "drawbox=x=iw/4:y=ih/4:w=iw/2:h=ih/2:color=white:t=fill",
                                "-c:v", "libvpx", "-b:v", "40k", "-an", path], check=True)
            with open(path, "rb") as fh:
                out[name] = fh.read()
    return out


HWCNF = ("BLUETOOTH_WAKE_UP_MODE=1\nBLUETOOTH_WAKE_UP_GENERIC=1\nBLUETOOTH_WAKE_UP_APPLE_SPP=1\n"
         "BLUETOOTH_WAKE_UP_APPLE_IAP_BT=1\nBLUETOOTH_WAKE_UP_BASE=1\nBLUETOOTH_WAKE_UP_OPENBT=1\n"
         "BLUETOOTH_SET_SEC_MODE=3\nECO_MODE_SET=600\nSTANDBY_DELAY=11\n").encode()


def main():
    cache = HERE
    if "--videos" in sys.argv:
        cache = sys.argv[sys.argv.index("--videos") + 1]
    res = {}
    for name, (w, h, forms, battery, radios) in RBA_MODELS.items():
        for k in forms:
            key = FORM_KEYS[k]
            if k == "s":
                data = form_qfcsel(w, h, "PROMPT6")
            elif k == "a":
                data = form_qfasel(w, h)
            elif k == "c":
                data = form_qfccod(w, h)
            elif k == "v":
                data = form_qfamtv(w, h)
            else:
                data = form_qfad(w, h, True, battery, radios)
            res["rba_res_%s_%s" % (name, key)] = data
    for name, (w, h, forms, approval) in UPP_MODELS.items():
        prompt = {"s2000": "PROMPTLINE1", "s5000": "PROMPTLINE1", "lk2500": "PROMPT15"}.get(name, "PROMPT6")
        for k in forms:
            key = FORM_KEYS[k]
            if k == "s":
                data = form_qfcsel(w, h, prompt)
            elif k == "a":
                data = form_qfasel(w, h)
            elif k == "c":
                data = form_qfccod(w, h)
            elif k == "v":
                data = form_qfamtv(w, h)
            else:
                data = form_qfad(w, h, False)
            res["upp_res_%s_%s" % (name, key)] = data
        if approval:
            for brand in ("mc", "vi", "di"):
                res["upp_res_%s_qfappr%s" % (name, brand)] = form_approval(w, h, brand)
    res["rba_res_hwcnf"] = HWCNF
    res["dev_res_terminal_logo_128x64_bw"] = png(128, 64, True)
    res["dev_res_terminal_logo_128x64_bw_bmp"] = bmp_bw(128, 64)
    for w, h in LOGOS:
        res["dev_res_terminal_logo_%dx%d" % (w, h)] = png(w, h, False)
    res.update(videos(cache))

    names = sorted(res)
    with open(os.path.join(HERE, "qx_rba_res.h"), "w") as h:
        h.write("/* Generated by gen_res.py: the RBA and UPP terminal resources (forms,\n"
                " * idle-screen logos, approval videos, hardware parameters). */\n")
        h.write("#ifndef ZORVANE_DEVICES_DRIVERS_RBA_RES_QX_RBA_RES_H\n#define ZORVANE_DEVICES_DRIVERS_RBA_RES_QX_RBA_RES_H\n\n")
        h.write("#include <stdint.h>\n\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n")
        for n in names:
            h.write("extern const unsigned char %s[];\nextern const uint32_t      %s_len;\n" % (n, n))
        h.write("\n#ifdef __cplusplus\n}\n#endif\n\n#endif\n")
    with open(os.path.join(HERE, "qx_rba_res.cpp"), "w") as c:
        c.write("// Generated by gen_res.py; do not edit.\n#include \"devices/drivers/rba/res/qx_rba_res.h\"\n\n")
        c.write("extern \"C\" {\n\n")
        for n in names:
            data = res[n]
            c.write("const unsigned char %s[] = {\n" % n)
            for i in range(0, len(data), 16):
                c.write("    " + ", ".join("0x%02X" % b for b in data[i:i + 16]) + ",\n")
            c.write("};\nconst uint32_t %s_len = %d;\n\n" % (n, len(data)))
        c.write("} // extern \"C\"\n")


if __name__ == "__main__":
    main()
