// State-machine engine: machine trees built from the input (function,
// nested and interleaved states, cleanup machines, flags), driven by results
// read from the input, with resets from inside states; after every run the
// descriptions are walked. Everything must terminate and stay memory-safe.
#include <quarnix/base/m_list.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_state_machine.h>

#include <cstdint>
#include <cstring>

namespace {

// The input does double duty: build reads bytes to shape a tree of state machines, and the bytes
// left over steer the callbacks, which choose status codes, jumps and resets while the tree runs.
// One input object is shared by them all and passed as the data pointer of each run, so bytes are
// used up in the order the engine calls back. Once they are gone, byte() gives 0 and step answers
// NEXT. root must point at the running copy before the first run, because step resets through it.
struct input {
    const uint8_t     *p;
    size_t             n;
    M_state_machine_t *root;

    bool more() const { return n != 0; }
    uint8_t byte()
    {
        if (n == 0)
            return 0;
        n--;
        return *p++;
    }
};

M_state_machine_status_t step(input &in, uint64_t *next)
{
    if (!in.more())
        return M_STATE_MACHINE_STATUS_NEXT;
    // One byte makes several choices: 0xF3 sets next to 3, has the following byte pick a reset
    // reason, and returns status 243 % 17 = 5.
    uint8_t b = in.byte();
    if (b & 0x80)
        *next = b & 7; // sometimes a state that does not exist
    if ((b & 0x70) == 0x70) {
        uint8_t r = in.byte();
        M_state_machine_reset(in.root, static_cast<M_state_machine_cleanup_reason_t>(r % 6));
    }
    return static_cast<M_state_machine_status_t>(b % 17);
}

M_state_machine_status_t fn(void *data, uint64_t *next) { return step(*static_cast<input *>(data), next); }

M_state_machine_status_t cfn(void *data, M_state_machine_cleanup_reason_t, uint64_t *next)
{
    return step(*static_cast<input *>(data), next);
}

// An odd byte leaves status and next untouched; an even one takes both from step, which reads
// further bytes.
bool pre(void *data, M_state_machine_status_t *status, uint64_t *next)
{
    auto   &in = *static_cast<input *>(data);
    uint8_t b  = in.byte();
    if (b & 1)
        return true;
    *status = step(in, next);
    return false;
}

M_state_machine_status_t post(void *data, M_state_machine_status_t result, uint64_t *next)
{
    auto &in = *static_cast<input *>(data);
    if (in.byte() & 1)
        return result;
    return step(in, next);
}

M_state_machine_t *build(input &in, int depth, bool cleanup);

// Sub-machines and cleanup machines are requested only while depth is below 2, which bounds the
// recursion whatever the input says. The caller owns the returned machine.
M_state_machine_t *build(input &in, int depth, bool cleanup)
{
    uint8_t  shape = in.byte();
    uint32_t flags = static_cast<uint32_t>(in.byte()) << 1; // 2 to 256
    M_state_machine_t *m = cleanup ? M_state_machine_cleanup_create(depth, "cm", flags)
                                   : M_state_machine_create(depth, (shape & 8) ? nullptr : "m", flags);
    size_t nstates = 1 + shape % 4;
    for (uint64_t id = 1; id <= nstates; id++) {
        uint8_t                    kind = in.byte();
        M_state_machine_cleanup_t *cm   = nullptr;
        if (depth < 2 && (kind & 0x10))
            cm = build(in, depth + 1, true);
        M_list_u64_t *next = nullptr;
        if (kind & 0x20) {
            next = M_list_u64_create(M_LIST_U64_NONE);
            // The id is 1 to 5 but a machine has at most four states, so 5 never names an existing
            // one.
            M_list_u64_insert(next, 1 + in.byte() % 5);
        }
        const char *descr = (kind & 0x40) ? "" : "s";
        // At depth 2 the kind bits are ignored here and a plain function state is inserted. Higher
        // up, kind 0x16 gives an interleaved state (0x16 % 4 = 2) with pre, without post and with
        // a cleanup machine.
        switch (depth < 2 ? kind % 4 : 0) {
            case 1: {
                M_state_machine_t *sub = build(in, depth + 1, false);
                M_state_machine_insert_sub_state_machine(m, id, id, descr, sub, (kind & 4) ? pre : nullptr,
                                                         (kind & 8) ? post : nullptr, cm, next);
                // sub still belongs to this function after the insert, and the parent must work
                // without it from here on.
                M_state_machine_destroy(sub);
                break;
            }
            case 2: {
                M_state_machine_insert_state_interleaved(m, id, id, descr, (kind & 4) ? pre : nullptr,
                                                         (kind & 8) ? post : nullptr, cm, next);
                for (int i = 0; i < 2; i++) {
                    M_state_machine_t *sub = build(in, depth + 1, false);
                    M_state_machine_insert_sub_state_machine_interleaved(m, id, sub);
                    M_state_machine_destroy(sub);
                }
                break;
            }
            default:
                if (cleanup)
                    M_state_machine_cleanup_insert_state(m, id, id, descr, cfn, cm, next);
                else
                    M_state_machine_insert_state(m, id, id, descr, fn, cm, next);
                break;
        }
        M_state_machine_cleanup_destroy(cm);
    }
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input              in{data, size, nullptr};
    M_state_machine_t *built = build(in, 0, false);
    // Only the duplicate is run, and the source is destroyed first, so a pointer still shared
    // between them would be used after its release.
    M_state_machine_t *m     = M_state_machine_duplicate(built);
    M_state_machine_destroy(built);
    in.root = m;
    for (int run = 0; run < 64; run++) {
        M_state_machine_status_t r = M_state_machine_run(m, &in);
        char *full = M_state_machine_descr_full(m, true);
        M_free(full);
        (void)M_state_machine_active_state_descr(m, true);
        (void)M_state_machine_active_state_ndescr(m, false);
        (void)M_state_machine_descr(m, true);
        (void)M_state_machine_active_sub(m, true);
        // A machine that has finished or failed is run again as long as input remains; the limit
        // of 64 runs bounds the loop in every case.
        if (r != M_STATE_MACHINE_STATUS_WAIT && r != M_STATE_MACHINE_STATUS_NEXT_AND_RETURN && !in.more())
            break;
        if (in.more() && (in.byte() & 0x0F) == 0)
            M_state_machine_reset(m, static_cast<M_state_machine_cleanup_reason_t>(in.byte() % 6));
    }
    M_state_machine_destroy(m);
    return 0;
}
