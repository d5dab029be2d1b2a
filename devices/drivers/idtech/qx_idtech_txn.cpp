// ID TECH EMV transaction messages: the data of the start, continue and
// complete requests, the readers of their results, the reader's display
// messages and its EMV result codes.
//
// Log lines of chip data never show card data: the values of the tags the
// framework's TLV dumps mask are written as asterisks.
#include "devices/drivers/idtech/qx_idtech.h"

#include <quarnix/base.h>
#include <zorvane/qx_icc.h>
#include <zorvane/tlv.h>

namespace {

// Pairs a result code with its log text. The lookup is a linear search, so the order of the table
// does not matter, but with a repeated code only the first entry would be found.
struct rc_text {
    uint16_t    code;
    const char *text;
};

constexpr rc_text k_rc_texts[] = {
    {0x0000, "APPROVED (offline)"},
    {0x0001, "DECLINED (offline)"},
    {0x0002, "APPROVED"},
    {0x0003, "DECLINED"},
    {0x0004, "GO ONLINE"},
    {0x0005, "CALL YOUR BANK"},
    {0x0006, "NOT ACCEPTED"},
    {0x0007, "SUCCESSFUL MAGSWIPE (FALLBACK)"},
    {0x0008, "TIMEOUT"},
    {0x0010, "SUCCESSFUL EMV START (GO TO AUTH)"},
    {0x0011, "SUCCESSFUL MAGSWIPE (NON-EMV CARD)"},
    {0x0012, "CARD IN"},
    {0x1001, "INVALID ARG"},
    {0x1002, "FILE OPEN FAILED"},
    {0x1003, "FILE OPERATION FAILED"},
    {0x2001, "NOT ENOUGH MEMORY"},
    {0x3001, "SMARTCARD OK"},
    {0x3002, "SMARTCARD FAIL"},
    {0x3003, "SMARTCARD INIT FAILED"},
    {0x3004, "FALLBACK SITUATION"},
    {0x3005, "SMARTCARD ABSENT"},
    {0x3006, "SMARTCARD TIMEOUT"},
    {0x3007, "MSR FAILED"},
    {0x5001, "EMV PARSING TAGS FAILED"},
    {0x5002, "EMV DUPLICATE CARD DATA ELEMENT"},
    {0x5003, "EMV DATA FORMAT INCORRECT"},
    {0x5004, "EMV NO TERM APP"},
    {0x5005, "EMV NO MATCHING APP"},
    {0x5006, "EMV MISSING MANDATORY OBJECT"},
    {0x5007, "EMV APP SELECTION RETRY"},
    {0x5008, "EMV GET AMOUNT ERROR"},
    {0x5009, "EMV CARD REJECTED"},
    {0x5010, "EMV AIP NOT RECEIVED"},
    {0x5011, "EMV AFL NOT RECEIVED"},
    {0x5012, "EMV AFL LEN OUT OF RANGE"},
    {0x5013, "EMV SFI OUT OF RANGE"},
    {0x5014, "EMV AFL INCORRECT"},
    {0x5015, "EMV EXP DATE INCORRECT"},
    {0x5016, "EMV EFF DATE INCORRECT"},
    {0x5017, "EMV ISS COD TBL OUT OF RANGE"},
    {0x5018, "EMV CRYPTOGRAM TYPE INCORRECT"},
    {0x5019, "EMV PSE NOT SUPPORTED BY CARD"},
    {0x5020, "EMV USER SELECTED LANGUAGE"},
    {0x5021, "EMV SERVICE NOT ALLOWED"},
    {0x5022, "EMV NO TAG FOUND"},
    {0x5023, "EMV CARD BLOCKED"},
    {0x5036, "EMV CARD BLOCKED"},
    {0x5024, "EMV LEN INCORRECT"},
    {0x5025, "CARD COM ERROR"},
    {0x5026, "EMV TSC NOT INCREASED"},
    {0x5027, "EMV HASH INCORRECT"},
    {0x5028, "EMV NO ARC"},
    {0x5029, "EMV INVALID ARC"},
    {0x5030, "EMV NO ONLINE COMM"},
    {0x5031, "TRAN TYPE INCORRECT"},
    {0x5032, "EMV APP NO SUPPORT"},
    {0x5033, "EMV APP NOT SELECT"},
    {0x5034, "EMV LANG NOT SELECT"},
    {0x5035, "EMV NO TERM DATA"},
    {0x6001, "CVM TYPE UNKNOWN"},
    {0x6002, "CVM AIP NOT SUPPORTED"},
    {0x6003, "CVM TAG 8E MISSING"},
    {0x6004, "CVM TAG 8E FORMAT ERROR"},
    {0x6005, "CVM CODE IS NOT SUPPORTED"},
    {0x6006, "CVM COND CODE IS NOT SUPPORTED"},
    {0x6007, "NO MORE CVM"},
    {0x6008, "PIN BYPASSSED BEFORE"},
    {0x7001, "PK BUFFER SIZE TOO BIG"},
    {0x7002, "PK FILE WRITE ERROR"},
    {0x7003, "PK HASH ERROR"},
    {0x8001, "NO CARDHOLDER CONFIRMATION"},
    {0x8002, "GET ONLINE PIN"},
};

// One display message in three languages. The tag is the number QX_idtech_code_to_msgtag derives
// from the reader's own message code, and the texts are shown in the log and handed to the
// caller's list.
struct msg_text {
    int         tag;
    const char *en;
    const char *fr;
    const char *es;
};

constexpr msg_text k_msg_texts[] = {
    {1, "AMOUNT", "MONTANT", "CANTIDAD"},
    {2, "AMOUNT OK?", "MONTANT OK", "MONTO CORRECTO?"},
    {3, "APPROVED", "APPROUVE", "APROVADO"},
    {4, "CALL YOUR BANK", "APPE VOTRE BANQE", "LLAME A SU BANCO"},
    {5, "CANCEL OR ENTER", "ANNULE OU ENTRER", "CANCEL O ENTRAR"},
    {6, "CARD ERROR", "ERREUR CARTE", "ERROR DE TARJETA"},
    {7, "DECLINED", "REFUSE", "DECLINADO"},
    {8, "ENTER AMOUNT", "ENTRER MONTANT", "INGRESE MONTO"},
    {9, "ENTER PIN:", "ENTRER PIN:", "ENTRAR NPI:"},
    {10, "INCORRECT PIN", "NIP INCORRECT", "NPI INCORRECTO"},
    {11, "SWIPE OR INSERT", "PASSER OU INSERT", "MOVER O INSERT"},
    {12, "CARD", "CARTE", "TARJETA"},
    {13, "INSERT CARD", "INSERT CARTE", "INSERTAR TARJETA"},
    {14, "USE CHIP READER", "UTI LECTEUR CHIP", "USO CHIP LECTOR"},
    {15, "NOT ACCEPTED", "PAS ACCEPTE", "DENEGADO"},
    {16, "PIN OK?", "PIN OK", "PIN CORRECTO?"},
    {17, "PLEASE WAIT...", "ATTENDRE...", "POR FAVOR ESPERE"},
    {18, "PROCESSING ERROR", "ERREUR DE TRAITE", "ERROR PROCESANDO"},
    {19, "USE MAGSTRIPE", "USAGE MAGSTRIPE", "USO DE MAGSTRIPE"},
    {20, "TRY AGAIN", "REESSAYER", "VUELV INTENTARLO"},
    {21, "GO ONLINE", "GO LIGNE", "GO LINEA"},
    {22, "TRANSACTION ERR", "ERREUR DE TRANS", "ERROR DE TRANSAC"},
    {23, "TERMINATE", "RESILIER", "TERMINAR"},
    {24, "ADVICE", "CONSEILS", "CONSEJOS"},
    {25, "TIMEOUT", "TIMEOUT", "TIEMPO DE ESPERA"},
    {26, "PROCESSING...", "PROCESSUS...", "PROCESANDO..."},
    {27, "PIN TRY LIMIT EX", "PIN TRY DEPASSE", "TRY PIN SUPERADA"},
    {28, "ISSUER AUTH FAIL", "EMETTEUR FAIL", "EMISOR FALLA"},
    {29, "CONTINUE PROCESS", "CONTINUER LA", "CONTINUAR PROCES"},
    {30, "GET PIN ERROR", "GET PIN ERROR", "OBTENER PIN ERR"},
    {31, "GET PIN FAIL", "GET PIN FAIL", "OBTENER PIN FAIL"},
    {32, "NO KEY GET PIN", "NO KEY GET PIN", "NO CLAVE GET PIN"},
    {33, "CANCELLED", "ANNULE", "CANCELADO"},
    {34, "LAST PIN TRY", "DERNIER NIP TEST", "PIN ULTIMO ATENTO"},
    {35, "WELCOME", "BIENVENUE", "BIENVENIDOS"},
    {36, "AMOUNT OTHER", "MONTANT AUTRES", "IMPORTE OTRAS"},
    {37, "ENTER AMOUNT OTHER", "ENTRER MONTANT AUTRES", "ENTRAR IMPORTE OTRAS"},
    {38, "CAPK HASH VALUE FAIL", "CAPK HASH VALEUR FAIL", "CAPK HASH VALOR FAIL"},
    {39, "REMOVE CARD", "RETIRER LA CARTE", "RETIRE LA TARGETA"},
    {40, "TRY SWIPE AGAIN", "<NULL>", "<NULL>"},
    {41, "LAST SWIPE TRY", "<NULL>", "<NULL>"},
    {42, "INSERT AGAIN", "INSERER VOTRE CARTE", "INTENTE ICC DE NEUVO"},
};

// Sent as the value of tag DFEE1A in the start request. The request is built as hex text, so this
// has to remain an even number of hex digits.
constexpr const char *k_dfee1a_start =
    "4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F069F079F099F1A9F1E9F339F359F41";
constexpr const char *k_dfee1a_continue = "959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99";

bool is_sp(QX_dev_t *dev) { return dev->dev_type == QX_IDTECH_DEV_SPECTRUM_PRO; }

void put_result(QX_dev_t *dev, const char *key, const char *val)
{
    if (dev->result_dict == nullptr)
        dev->result_dict = M_hash_dict_create(8, 75, 0);
    M_hash_dict_insert(dev->result_dict, key, val);
}

// A missing key, a missing store and a stored zero all come back as 0, so callers treat 0 as "not
// given", as sent_amount does.
uint64_t get_uint(QX_dev_t *dev, uint64_t key)
{
    uint64_t v = 0;
    if (dev->driver_store != nullptr && !M_hash_multi_u64_get_uint(dev->driver_store, key, &v))
        v = 0;
    return v;
}

// The text belongs to the driver store: callers read it but do not free it. Null means no store or
// no such key.
const char *get_str(QX_dev_t *dev, uint64_t key)
{
    const char *v = nullptr;
    if (dev->driver_store == nullptr || !M_hash_multi_u64_get_str(dev->driver_store, key, &v))
        return nullptr;
    return v;
}

// The value of tag DF10, already in hex, in all three requests. Language numbers agree with
// QX_idtech_msgtag_to_str: 1 is French, 2 is Spanish, and other numbers fall back to English.
const char *lang_list(QX_dev_t *dev)
{
    switch (QX_dev_get_current_language(dev)) {
        case 1:
            return "6672656E6573";
        case 2:
            return "6573656E6672";
        default:
            return "656E66726573";
    }
}

// The tag of an item's hex text (BER: more bytes while the low five bits of
// the first are all set and the previous byte has bit 7).
void tag_of(const char *item, char *out, size_t outlen)
{
    size_t len = M_str_len(item);
    size_t n   = 2;
    unsigned char b = 0;
    if (len >= 2) {
        M_hex_decode(item, 2, &b, 1);
        // "9F0206..." goes on to a second byte, 02, whose top bit is clear, giving "9F02".
        // "DFEE25" needs a third because EE has its top bit set. "57" fails the test at once and
        // stays a single byte.
        if ((b & 0x1F) == 0x1F) {
            do {
                if (n + 2 > len)
                    break;
                M_hex_decode(item + n, 2, &b, 1);
                n += 2;
            } while ((b & 0x80) != 0);
        }
    }
    // Two limits in turn: never beyond the item, then never beyond the buffer less its terminator.
    // A tag that does not fit is cut rather than overrun.
    if (n > len)
        n = len;
    if (n >= outlen)
        n = outlen - 1;
    M_mem_copy(out, item, n);
    out[n] = '\0';
}

// Turns the hex digits into the number M_tlv_tag_masked takes, "9F02" into 0x9F02. It expects hex
// digits only, and since the result has 32 bits, just the last eight digits count.
uint32_t tag_num(const char *tag)
{
    uint32_t v = 0;
    for (const char *p = tag; *p != '\0'; p++) {
        unsigned char d = 0;
        char          c = *p;
        d = static_cast<unsigned char>(c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        v = (v << 4) | (d & 0x0F);
    }
    return v;
}

// The item for a log line: the value of a masked tag becomes asterisks.
char *loggable(const char *item, const char *tag, const char *value)
{
    char  *copy = M_strdup(item);
    size_t il = M_str_len(copy), vl = M_str_len(value);
    // The value is the tail of the item, so masking its last vl characters leaves tag and length
    // readable. The length test keeps the start of the fill inside the copy. The caller frees the
    // copy.
    if (M_tlv_tag_masked(tag_num(tag)) && vl <= il)
        M_mem_set(copy + (il - vl), '*', vl);
    return copy;
}

void log_item(QX_dev_t *dev, const char *prefix, const char *item, const char *tag, const char *value)
{
    char *text = loggable(item, tag, value);
    QX_dev_log(dev, QX_LOG_DEBUG, "%s%s", prefix, text);
    M_free(text);
}

// The card's language preference (5F2D).
void language_update(QX_dev_t *dev, const char *value)
{
    char *text = M_bincodec_decode_str_alloc(value, M_BINCODEC_HEX);
    if (M_str_isempty(text)) {
        M_free(text);
        return;
    }
    int lang = QX_lang_from_string(text);
    M_free(text);
    // Nothing is reported unless the language really changes. After a change, later requests carry
    // another language list and display messages are rendered in the new language.
    if (lang == QX_dev_get_current_language(dev))
        return;
    put_result(dev, "language", QX_lang_to_string(lang));
    QX_dev_set_current_language(dev, lang);
}

bool add_tlv(M_buf_t *buf, const char *tag, const char *value) { return QX_idtech_write_tlv_hex(buf, tag, value); }

// At least twelve digits with leading zeros: 1234 becomes "000000001234". QX_idtech_tie_begin uses
// the same format, which lets a result's 9F02 be compared with what was sent.
void add_amount(M_buf_t *buf, uint64_t amount)
{
    char digits[32];
    M_snprintf(digits, sizeof(digits), "%012llu", static_cast<unsigned long long>(amount));
    add_tlv(buf, "9F02", digits);
}

// The amount a start or continue sends: the caller's, or the framework's
// placeholder for none.
uint64_t sent_amount(QX_dev_t *dev, uint64_t amount_key)
{
    uint64_t amount = get_uint(dev, amount_key);
    if (amount == 0)
        amount = QX_icc_gen_qc_placeholder_amount(dev);
    return amount;
}

// What ties a result to its transaction: the amount, the application
// transaction counter and the unpredictable number, upper-case hex (empty:
// unknown). Kept under the caller's key as "AMOUNT|COUNTER|NUMBER".
enum { k_tie_amount = 0, k_tie_counter = 1, k_tie_number = 2, k_tie_n = 3 };
constexpr const char *k_tie_tags[k_tie_n]  = {"9F02", "9F36", "9F37"};

// Each part holds up to 39 characters and a terminator. An empty part stands for "unknown" and not
// for a mismatch.
struct tie {
    char part[k_tie_n][40];
};

// Copies at most 39 characters and raises only the letters a to f, so that values from the reader
// and from the store compare equal whatever their case.
void tie_set(char *dst, const char *src, size_t len)
{
    size_t n = 0;
    for (; n < len && n + 1 < sizeof(tie::part[0]); n++)
        dst[n] = static_cast<char>(src[n] >= 'a' && src[n] <= 'f' ? src[n] - 'a' + 'A' : src[n]);
    dst[n] = '\0';
}

tie tie_parse(const char *p)
{
    tie t;
    M_mem_set(&t, 0, sizeof(t));
    // Fields missing at the end remain empty: "000000001234||" gives an amount and two unknowns,
    // and a null text gives three unknowns.
    for (size_t i = 0; p != nullptr && i < k_tie_n; i++) {
        const char *bar = M_str_chr(p, '|');
        size_t      len = bar != nullptr ? static_cast<size_t>(bar - p) : M_str_len(p);
        tie_set(t.part[i], p, len);
        p = bar != nullptr ? bar + 1 : nullptr;
    }
    return t;
}

tie tie_load(QX_dev_t *dev, uint64_t key) { return tie_parse(get_str(dev, key)); }

void tie_save(QX_dev_t *dev, uint64_t key, const tie &t)
{
    if (dev->driver_store == nullptr)
        return;
    // Room for the worst case: three parts of 39 characters, two bars and the terminator make 120
    // of the 124 bytes.
    char text[3 * sizeof(tie::part[0]) + 4];
    M_snprintf(text, sizeof(text), "%s|%s|%s", t.part[0], t.part[1], t.part[2]);
    M_hash_multi_u64_insert_str(dev->driver_store, key, text);
}

// A result's tie values, read from a copy (the answer is not moved): after
// the ACK (and on the Spectrum Pro its header and two values), the code
// (*has: found), on the Augusta one byte, then the TLVs.
tie tie_read(QX_dev_t *dev, M_parser_t *answer, uint16_t *code, bool *has = nullptr)
{
    // A second parser over the same bytes, so the result reader called later still finds the
    // answer at its start. The answer must outlive it, and it is destroyed before returning.
    M_parser_t *p  = M_parser_create_const(M_parser_peek(answer), M_parser_len(answer), 0);
    bool        ok = QX_nga_read_response_code(p, is_sp(dev), code, nullptr, nullptr);
    if (has != nullptr)
        *has = ok;
    // Where the code is read in place, one more byte follows it before the TLVs. With the
    // searching variant the parser has not moved, so the loop walks over the item holding the code
    // as well.
    if (ok && !is_sp(dev))
        M_parser_consume(p, 1);
    tie seen;
    M_mem_set(&seen, 0, sizeof(seen));
    while (ok && M_parser_len(p) > 0) {
        char *value = nullptr;
        bool  msk = false, enc = false;
        char *item = QX_idtech_read_next_tlv_strdup(p, &value, &msk, &enc);
        if (item == nullptr)
            break;
        char tag[16];
        tag_of(item, tag, sizeof(tag));
        // The first readable occurrence of each tag wins. Masked or encrypted values are ignored
        // because they could not be compared with the plain ones.
        for (size_t i = 0; i < k_tie_n; i++) {
            if (M_str_caseeq(tag, k_tie_tags[i]) && seen.part[i][0] == '\0' && !msk && !enc && value != nullptr)
                tie_set(seen.part[i], value, M_str_len(value));
        }
        M_free(item);
        M_free(value);
    }
    M_parser_destroy(p);
    return seen;
}

// A tie as the record of the device framework keeps it.
QX_owed_tie_t tie_to_owed(const tie &t)
{
    QX_owed_tie_t o;
    M_mem_set(&o, 0, sizeof(o));
    uint64_t a = 0;
    // Only an all-digit amount of up to 18 digits is converted, which always fits in 64 bits.
    // Anything else leaves num_amounts at 0, that is, no known amount.
    if (t.part[k_tie_amount][0] != '\0' && M_str_isnum(t.part[k_tie_amount]) &&
        M_str_len(t.part[k_tie_amount]) <= 18) {
        a                = M_str_to_uint64(t.part[k_tie_amount]);
        o.amount[0]      = a;
        o.num_amounts    = 1;
    }
    M_str_cpy(o.counter, sizeof(o.counter), t.part[k_tie_counter]);
    M_str_cpy(o.number, sizeof(o.number), t.part[k_tie_number]);
    return o;
}

// A first result's counter and number, learnt by the record, become this
// transaction's.
void tie_learn(QX_dev_t *dev, uint64_t tie_key, tie own, const QX_owed_tie_t &learnt)
{
    // Learning happens once: a tie that already has a counter or a number is left alone, and there
    // is nothing to do when the record learnt neither. The argument is a copy, so only the stored
    // text changes.
    if (own.part[k_tie_counter][0] != '\0' || own.part[k_tie_number][0] != '\0' ||
        (learnt.counter[0] == '\0' && learnt.number[0] == '\0'))
        return;
    tie_set(own.part[k_tie_counter], learnt.counter, M_str_len(learnt.counter));
    tie_set(own.part[k_tie_number], learnt.number, M_str_len(learnt.number));
    tie_save(dev, tie_key, own);
}

// The exchange a result code belongs to alone: start (card read or
// swiped), continue (go online), complete (online approval); none: a code
// more than one exchange answers (offline outcomes, declines, failures).
uint32_t exch_of_code(uint16_t code)
{
    switch (code) {
        case 0x0007:
        case 0x0010:
        case 0x0011:
            return QX_IDTECH_EXCH_START;
        case 0x0004:
            return QX_IDTECH_EXCH_CONTINUE;
        case 0x0002:
            return QX_IDTECH_EXCH_COMPLETE;
        default:
            return QX_IDTECH_EXCH_NONE;
    }
}

// Whether exchange exch can be answered with this code (of exchange
// code_exch, see exch_of_code): a start never with an outcome (0x0000 to
// 0x0004), a continue or complete never with another exchange's own code.
bool can_answer(uint32_t exch, uint32_t code_exch, uint16_t code)
{
    // For example, 0x0002 belongs to the complete exchange and so cannot answer a continue,
    // whereas 0x0000 belongs to none and can answer a continue or a complete, but not a start.
    if (exch == QX_IDTECH_EXCH_START)
        return code > 0x0004;
    return code_exch == QX_IDTECH_EXCH_NONE || code_exch == exch;
}

// Results that must not be used when they may be another transaction's:
// approvals, go online, and a card read (another card's data).
bool approving(uint16_t code)
{
    return code == 0x0000 || code == 0x0002 || code == 0x0004 || exch_of_code(code) == QX_IDTECH_EXCH_START;
}

// While a result may still come, what is left unread when an operation
// ends is kept for the next one, whose first request looks at it before it
// goes (QX_idtech_owed_passed): a result that came in between is seen.
void owed_keep(QX_messaging_idtech_t *m)
{
    // Has to follow each change of the record, otherwise the device would keep or drop its pending
    // messages according to an outdated state.
    if (m != nullptr && m->dev != nullptr)
        QX_dev_keep_pending_messages(m->dev, QX_owed_any(&m->owed));
}

// A whole answer (ACK first) that is a transaction result: on the Spectrum
// Pro the reply header of a start, continue or complete (27 46 05 0x) and
// its code; on the Augusta an ACK with a code of a transaction outcome or
// card read right behind it and more after (a card status is one byte).
bool result_shape(QX_dev_t *dev, const unsigned char *msg, size_t len, uint16_t *code, uint32_t *exch)
{
    if (msg == nullptr || len < 4 || msg[0] != 0x06)
        return false;
    M_parser_t *p = nullptr;
    if (is_sp(dev)) {
        // The fifth byte is the exchange number itself, 1 to 3, and is later used directly as
        // exch. The length is tested before msg[4] is read, since the check above guarantees only
        // four bytes.
        if (msg[1] != 0x27 || msg[2] != 0x46 || msg[3] != 0x05 || len < 5 || msg[4] < 1 || msg[4] > 3)
            return false;
        p = M_parser_create_const(msg + 5, len - 5, 0);
    } else {
        // Here only codes with a zero high byte qualify: 0 to 4, 0x07, 0x10 and 0x11. The bytes 06
        // 00 10 followed by data are taken as a start result, but a timeout, 0x0008, is not.
        if (msg[1] != 0x00 || (exch_of_code(msg[2]) == QX_IDTECH_EXCH_NONE && msg[2] > 0x04))
            return false;
        p = M_parser_create_const(msg + 1, len - 1, 0);
    }
    bool ok = QX_nga_read_response_code(p, is_sp(dev), code, nullptr, nullptr);
    M_parser_destroy(p);
    // exch is written only on success, so callers preset it.
    if (ok)
        *exch = is_sp(dev) ? msg[4] : exch_of_code(*code);
    return ok;
}

// The exchanges a result of this shape can answer: on the Spectrum Pro
// the one its header names, on the Augusta each whose codes it is of (the
// exchange steps are the record's: start, first, final).
uint32_t steps_of(QX_dev_t *dev, uint32_t exch, uint16_t code)
{
    if (is_sp(dev))
        return exch != QX_IDTECH_EXCH_NONE ? QX_OWED_BIT(exch) : 0u;
    uint32_t steps = 0;
    // Without a header the bits come from the code. 0x0000 sets continue and complete, 0x0007 sets
    // start alone, and a general failure such as 0x3007 sets all three.
    for (uint32_t s = QX_IDTECH_EXCH_START; s <= QX_IDTECH_EXCH_COMPLETE; s++)
        if (can_answer(s, exch, code))
            steps |= QX_OWED_BIT(s);
    return steps;
}

// Indexed by exchange number, 0 for none up to 3 for complete, and handed to the record for its
// own use.
const char *const k_exch_names[] = {"emv transaction", "emv start", "emv continue", "emv complete"};

void add_block(QX_dev_t *dev, M_buf_t *buf, M_buf_t *block)
{
    // The block is hex text, so its byte count is half its length: 40 digits are announced as 20
    // bytes. Other readers get the block without a length. The block remains the caller's to
    // release.
    if (is_sp(dev))
        QX_nga_write_len_ex(buf, M_buf_len(block) / 2, 2);
    M_buf_add_bytes(buf, M_buf_peek(block), M_buf_len(block));
}

// The verdict on a result read after its ACK (see QX_idtech_judge_result);
// exch NONE: by content alone. first: a first result, whose counter and
// number become this transaction's when it is taken.
QX_idtech_verdict_t judge(QX_dev_t *dev, QX_messaging_idtech_t *m, M_parser_t *answer, QX_idtech_exch_t exch,
                          bool first, const char *opname, uint64_t tie_key, uint64_t bound_ms)
{
    // With nothing to judge, the result is passed on, and the result readers themselves return
    // failure for a null device or answer.
    if (dev == nullptr || answer == nullptr)
        return QX_IDTECH_RESULT_TAKE;
    const char *name = opname != nullptr ? opname : "";
    uint16_t    code = 0;
    bool        has  = false;
    tie         seen = tie_read(dev, answer, &code, &has);
    tie         own  = tie_load(dev, tie_key);
    // Without a messenger: content alone (a record that owes nothing).
    QX_owed_t   none;
    QX_owed_init(&none, bound_ms, k_exch_names);
    // Everything below works on this one record, either the messenger's or the empty local one.
    // The bound and the transaction's own values are refreshed before each verdict.
    QX_owed_t  *o = m != nullptr ? &m->owed : &none;
    o->bound_ms   = bound_ms;
    o->txn        = tie_to_owed(own);
    // On the Spectrum Pro the reply's header named this exchange.
    const uint32_t   shape = is_sp(dev) ? static_cast<uint32_t>(exch) : exch_of_code(code);
    QX_owed_result_t r{};
    // These point into "seen", as r.label later points into "label". Both locals have to live
    // until QX_owed_judge returns.
    r.amount  = seen.part[k_tie_amount];
    r.counter = seen.part[k_tie_counter];
    r.number  = seen.part[k_tie_number];
    r.first   = first;
    if (!has) {
        // Without a code the result's reader fails it: it can be owed to
        // nothing.
        r.kind  = QX_OWED_DECLINING;
        r.steps = QX_OWED_BIT(QX_OWED_NONE);
    } else if (exch != QX_IDTECH_EXCH_NONE && !can_answer(exch, shape, code)) {
        // The code cannot answer the exchange that is waiting, so it is presented as foreign,
        // along with the exchanges it could belong to.
        r.kind  = QX_OWED_FOREIGN;
        r.steps = steps_of(dev, shape, code);
    } else {
        // The kind tells the record how much harm a mix-up would do: approvals, go-online and card
        // reads count as approving, the rest as declining.
        r.kind  = approving(code) ? QX_OWED_APPROVING : QX_OWED_DECLINING;
        r.steps = exch == QX_IDTECH_EXCH_NONE ? QX_OWED_BIT(QX_OWED_NONE) : steps_of(dev, shape, code);
    }
    char label[32];
    M_snprintf(label, sizeof(label), "result 0x%04X", code);
    r.label             = label;
    QX_owed_verdict_t v = QX_owed_judge(dev, o, static_cast<uint32_t>(exch), &r, name);
    // Done before the verdict is examined, so the pending-message setting is right on each of the
    // returns below.
    owed_keep(m);
    if (v == QX_OWED_PASS)
        return QX_IDTECH_RESULT_PASS;
    if (v == QX_OWED_REFUSE) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR,
                            "%s - result cannot be told from the one still owed to an earlier transaction", name);
        return QX_IDTECH_RESULT_REFUSE;
    }
    // Taken results only: a passed or refused one must not hand its counter and number to this
    // transaction. They come from o->txn, the record's copy, and not from "seen".
    if (r.first)
        tie_learn(dev, tie_key, own, o->txn);
    return QX_IDTECH_RESULT_TAKE;
}

} // namespace

extern "C" {

// Two ways to find the code. With search it looks for the item DFEE25 of length 2 anywhere ahead
// and leaves the parser where it is; otherwise it reads two bytes and moves past them. All outputs
// are cleared first, so after a failure they read 0 and false.
bool QX_nga_read_response_code(M_parser_t *parser, bool search, uint16_t *code, bool *flag0, bool *flag1)
{
    if (code != nullptr)
        *code = 0;
    if (flag0 != nullptr)
        *flag0 = false;
    if (flag1 != nullptr)
        *flag1 = false;
    if (parser == nullptr)
        return false;
    unsigned char b[2];
    if (search) {
        static const unsigned char k_item[] = {0xDF, 0xEE, 0x25, 0x02};
        const unsigned char       *p        = M_parser_peek(parser);
        size_t                     len      = M_parser_len(parser);
        bool                       found    = false;
        // The bound covers the four pattern bytes and the two value bytes, so both reads below
        // stay within the data.
        for (size_t i = 0; i + 6 <= len; i++) {
            if (M_mem_eq(p + i, k_item, sizeof(k_item))) {
                b[0]  = p[i + 4];
                b[1]  = p[i + 5];
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    } else if (!M_parser_read_bytes(parser, 2, b)) {
        return false;
    }
    // The two lowest bits of the first byte are flags and not part of the code. Bytes 01 10 give
    // code 0x0010 with flag0 set, which is why the code table has no entry whose high byte uses
    // those bits.
    if (code != nullptr)
        *code = static_cast<uint16_t>(((b[0] & 0xFC) << 8) | b[1]);
    if (flag0 != nullptr)
        *flag0 = (b[0] & 0x01) != 0;
    if (flag1 != nullptr)
        *flag1 = (b[0] & 0x02) != 0;
    return true;
}

// Returns static text and never null, so the result can go straight into a log format.
const char *QX_nga_response_code_to_string(uint16_t code)
{
    for (const auto &r : k_rc_texts)
        if (r.code == code)
            return r.text;
    return "<UNKNOWN>";
}

// Appends the start request to buf as hex text: the flag byte, a fixed field, then the TLV block,
// with a length ahead of it where the reader wants one. Both failures return before buf is
// touched.
bool QX_idtech_write_start_payment(QX_dev_t *dev, M_buf_t *buf, bool flag, uint64_t ifaces_key, uint64_t amount_key,
                                   uint64_t trantype_key)
{
    if (dev == nullptr || buf == nullptr)
        return false;
    // Bit 0x2 of the interface mask permits chip cards. Bit 0x1 is tested by the result reader
    // when a swipe comes back instead.
    if ((get_uint(dev, ifaces_key) & 0x2) == 0) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "emv start called when emv support is disabled");
        return false;
    }
    uint64_t amount = sent_amount(dev, amount_key);
    const char *tt = "00";
    // Reduces the caller's transaction type to the value of tag 9C: 2 and 6 to 9 become "20", 4
    // becomes "30", and everything else, a missing type included, "00".
    switch (get_uint(dev, trantype_key)) {
        case 2:
        case 6:
        case 7:
        case 8:
        case 9:
            tt = "20";
            break;
        case 4:
            tt = "30";
            break;
        default:
            break;
    }
    M_time_tm_t lt;
    M_mem_set(&lt, 0, sizeof(lt));
    // Date and time come from a single clock reading, so they cannot fall on different sides of
    // midnight. Each field is zero-padded to two digits because the text is sent as hex: 9:05:07
    // becomes "090507".
    M_time_tolocal(M_time(), &lt, nullptr);
    char date[16], tod[16];
    M_snprintf(date, sizeof(date), "%02lld%02lld%02lld", static_cast<long long>(lt.year2), static_cast<long long>(lt.month),
               static_cast<long long>(lt.day));
    M_snprintf(tod, sizeof(tod), "%02lld%02lld%02lld", static_cast<long long>(lt.hour), static_cast<long long>(lt.min),
               static_cast<long long>(lt.sec));
    M_buf_t *block = M_buf_create();
    add_amount(block, amount);
    add_tlv(block, "9F03", "000000000000");
    add_tlv(block, "9A", date);
    add_tlv(block, "9F21", tod);
    add_tlv(block, "DF10", lang_list(dev));
    add_tlv(block, "DFEE1A", k_dfee1a_start);
    add_tlv(block, "9C", tt);
    M_buf_add_str(buf, flag ? "01" : "00");
    M_buf_add_str(buf, "FFFFFFFF");
    add_block(dev, buf, block);
    M_buf_cancel(block);
    return true;
}

// Returns 0 for failure, 1 for a swipe whose tracks are now in the result dictionary, 2 when no
// application on the card matches, and 3 for a chip transaction that must go on with a continue.
// The code is read first, and each branch continues from where that left the parser.
int QX_idtech_process_start_payment_result(QX_dev_t *dev, M_parser_t *answer, uint64_t enc_key, uint64_t fallback_key,
                                           uint64_t tlv_key, uint32_t ifaces)
{
    if (dev == nullptr || answer == nullptr)
        return 0;
    uint16_t code = 0;
    if (!QX_nga_read_response_code(answer, is_sp(dev), &code, nullptr, nullptr)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "emv start response is missing the response code");
        return 0;
    }
    switch (code) {
        case 0x0007:
        case 0x0011: {
            // A swipe that is no longer permitted is turned down before any card data are read.
            if ((ifaces & 0x1) == 0) {
                QX_emvstatus_update(dev, 12);
                QX_idtech_log_error(dev, QX_RESULT_BADREAD,
                                    "Cancelling swipe because it exceeds the max number of allowed swipes");
                return 0;
            }
            M_parser_t *card  = nullptr;
            bool        owned = false;
            if (is_sp(dev)) {
                char *swipe = nullptr;
                // The swipe lies in the first non-empty DFEE23 item. On a hit, ownership of value
                // moves to swipe, so the loop leaves before the M_free that ends each other round.
                while (M_parser_len(answer) > 0) {
                    char *value = nullptr;
                    char *item  = QX_idtech_read_next_tlv_strdup(answer, &value, nullptr, nullptr);
                    if (item == nullptr) {
                        M_free(swipe);
                        QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "emv start magswipe failed: couldn't read TLV tag");
                        return 0;
                    }
                    char tag[16];
                    tag_of(item, tag, sizeof(tag));
                    bool hit = M_str_caseeq(tag, "DFEE23") && !M_str_isempty(value);
                    M_free(item);
                    if (hit) {
                        swipe = value;
                        break;
                    }
                    M_free(value);
                }
                if (swipe == nullptr) {
                    QX_idtech_log_error(dev, QX_RESULT_BADREAD, "emv start magstripe failed: swipe data not found");
                    return 0;
                }
                size_t   flen  = 0;
                uint8_t *frame = M_bincodec_decode_alloc(swipe, M_str_len(swipe), &flen, M_BINCODEC_HEX);
                M_free(swipe);
                M_parser_t *src = M_parser_create(0);
                card            = M_parser_create(0);
                // From here on card is a parser of our own and every exit has to destroy it. In
                // the other branch card is the caller's answer and must not be destroyed, which is
                // what "owned" keeps track of.
                owned           = true;
                if (frame != nullptr)
                    M_parser_append(src, frame, flen);
                M_free(frame);
                int rc = QX_nga_parser_read_message(src, card);
                // The decoded item must hold exactly one complete message. Bytes left in src count
                // as corruption, just like a failed read.
                bool whole = rc == 0 && M_parser_len(src) == 0;
                M_parser_destroy(src);
                if (!whole) {
                    M_parser_destroy(card);
                    QX_idtech_log_error(dev, QX_RESULT_BADREAD, "emv start magstripe failed: swipe data corrupted");
                    return 0;
                }
            } else {
                card = answer;
                unsigned char ack = 0;
                // At least two bytes are required, the ACK and the one skipped after it, before
                // either is consumed. The format byte is then checked by the code shared by both
                // readers.
                if (M_parser_len(card) <= 1) {
                    QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "emv start magswipe response incorrectly formatted");
                    return 0;
                }
                M_parser_read_byte(card, &ack);
                if (ack != QX_NGA_ACK) {
                    QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "emv start magswipe response missing ACK");
                    return 0;
                }
                M_parser_consume(card, 1);
            }
            unsigned char fmt = 0;
            if (!M_parser_read_byte(card, &fmt) || !QX_idtech_msr_format_valid(fmt)) {
                if (owned)
                    M_parser_destroy(card);
                QX_idtech_log_error(dev, QX_RESULT_UNSUPPORTEDCARD,
                                    "emv start magswipe failed: card data type unsupported (0x%02X)", fmt);
                return 0;
            }
            const char               *err = nullptr;
            QX_idtech_carddata_info_t info;
            // Puts the tracks into the result dictionary itself. err points to a literal, so it
            // can still be logged after the parser has been destroyed.
            QX_result_t               r = QX_idtech_read_msr(dev, card, &err, &info);
            if (owned)
                M_parser_destroy(card);
            if (r != QX_RESULT_SUCCESS) {
                QX_idtech_log_error(dev, r, "emv start parse magswipe data failed: %s", err != nullptr ? err : "");
                return 0;
            }
            QX_dev_log(dev, QX_LOG_INFO, "Successful mag swipe");
            // The encryption is stored by name and not by number, for example "NONE" for a plain
            // swipe.
            M_hash_multi_u64_insert_str(dev->driver_store, enc_key, QX_idtech_e2e_to_string(static_cast<int>(info.e2e)));
            M_hash_multi_u64_insert_bool(dev->driver_store, fallback_key, info.fallback != 0);
            // Both swipe codes get here, but only 0x0007 means that a chip read had failed before,
            // so only that one is reported as a fallback.
            if (code == 0x0007)
                put_result(dev, "emv_fallback", "chipmalfunction");
            return 1;
        }
        case 0x0008:
            QX_idtech_log_error(dev, QX_RESULT_TIMEOUT, "emv start - timeout");
            return 0;
        case 0x0010:
            break;
        case 0x3007:
            // The model is asked for only once the device type is known to match. It decides
            // whether the failed read is reported as an insert or as a swipe.
            if (dev->dev_type == QX_IDTECH_DEV_AUGUSTA && QX_augusta_get_model(dev) == QX_AUGUSTA_MODEL_MINISMART2) {
                QX_emvstatus_update(dev, 11);
                QX_idtech_log_error(dev, QX_RESULT_FAILURE_ICC, "emv start - bad insert read");
            } else {
                QX_emvstatus_update(dev, 12);
                QX_idtech_log_error(dev, QX_RESULT_BADREAD, "emv start - bad swipe read");
            }
            return 0;
        case 0x5005:
            QX_emvstatus_update(dev, 11);
            if (!is_sp(dev))
                QX_idtech_log_error(dev, QX_RESULT_UNSUPPORTEDCARD, "emv start - unsupported card (no matching AID)");
            // A value of its own, so the caller can tell "no matching application" from a failure.
            // On an is_sp reader no error is logged here.
            return 2;
        case 0x5023:
        case 0x5036:
            QX_emvstatus_update(dev, 11);
            QX_idtech_log_error(dev, QX_RESULT_CARDAPPBLOCKED, "emv start - card blocked");
            return 0;
        case 0x5025:
            QX_idtech_log_error(dev, QX_RESULT_CARDREMOVED, "emv start - card removed prematurely");
            return 0;
        default:
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "emv start - unexpected error code 0x%02X: %s", code,
                                QX_nga_response_code_to_string(code));
            return 0;
    }

    // Chip transaction started.
    QX_dev_log(dev, QX_LOG_INFO, "Successful EMV start - proceeding to AUTH");
    // Bit 0x02 stands for AES mode and ends the transaction. Here it sits in a byte right after
    // the code; on an is_sp reader it comes in the first byte of the DFEE26 value and is tested
    // within the loop.
    if (!is_sp(dev)) {
        unsigned char mode = 0;
        M_parser_read_byte(answer, &mode);
        if ((mode & 0x02) != 0) {
            QX_idtech_log_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported");
            return 0;
        }
    }
    M_buf_t *kept      = M_buf_create();
    char    *aids[3]   = {nullptr, nullptr, nullptr}; // 9F06, 4F, 84
    char    *dfef4d    = nullptr;
    char    *masked57  = nullptr;
    bool     had_9f53  = false;
    bool     encrypted = false;
    // The loop runs while rc is 3 and an error sets it to 0. Everything after the loop is
    // conditional on 3, apart from the release of the temporaries at the end, which both outcomes
    // need.
    int      rc        = 3;
    while (rc == 3 && M_parser_len(answer) > 0) {
        char *value = nullptr;
        bool  msk = false, enc = false;
        char *item = QX_idtech_read_next_tlv_strdup(answer, &value, &msk, &enc);
        if (item == nullptr) {
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "emv start icc failed: couldn't read TLV tag");
            rc = 0;
            break;
        }
        char tag[16];
        tag_of(item, tag, sizeof(tag));
        log_item(dev, "emv start tag: ", item, tag, value);
        // An item can be present with no value. Most steps below ignore it, and some tags are left
        // out of the kept data when empty.
        bool empty  = M_str_isempty(value);
        bool dfee25 = M_str_caseeq(tag, "DFEE25");
        bool dfee26 = M_str_caseeq(tag, "DFEE26");
        if (dfee26 && is_sp(dev) && !empty) {
            unsigned char b = 0;
            M_hex_decode(value, 2, &b, 1);
            if ((b & 0x02) != 0) {
                QX_idtech_log_error(dev, QX_RESULT_FUNCNOTSUPPORTED, "emv start icc failed: AES mode not supported");
                rc = 0;
            }
        }
        if (rc == 3 && !dfee25 && !dfee26 && !empty) {
            if (M_str_caseeq(tag, "5F2D"))
                language_update(dev, value);
            if (M_str_caseeq(tag, "9F53"))
                had_9f53 = true;
            static const char *const k_aid_tags[] = {"9F06", "4F", "84"};
            // Only the first occurrence of each of the three tags is copied. They are weighed
            // against each other after the loop, because the reader may send them in any order.
            for (size_t i = 0; i < 3; i++)
                if (M_str_caseeq(tag, k_aid_tags[i]) && aids[i] == nullptr)
                    aids[i] = M_strdup(value);
            if (M_str_caseeq(tag, "DFEF4D") && dfef4d == nullptr)
                dfef4d = M_strdup(value);
            // Rewrites the masked hex digits as track text: "5413CC34D25" becomes "5413**34=25".
            // Nineteen bytes give 38 digits, and the 38th is cut because 37 is the most that is
            // kept.
            if (M_str_caseeq(tag, "57") && msk && !enc && masked57 == nullptr) {
                char  *t   = M_strdup(value);
                size_t len = M_str_len(t);
                for (size_t i = 0; i < len; i++) {
                    if (t[i] == 'C' || t[i] == 'c')
                        t[i] = '*';
                    else if (t[i] == 'D' || t[i] == 'd')
                        t[i] = '=';
                }
                if (len > 37)
                    t[37] = '\0';
                masked57 = t;
            }
            // The same "prefix|hex" layout that QX_idtech_read_msr builds for a swipe, so users of
            // e_id need not know how the card was read.
            if (M_str_caseeq(tag, "DFEE12") && !msk && !enc) {
                M_buf_t *id = M_buf_create();
                M_buf_add_str(id, "Lumifrayte|");
                M_buf_add_str(id, value);
                char *e_id = M_buf_finish_str(id, nullptr);
                put_result(dev, "e_id", e_id);
                M_free(e_id);
            }
        }
        if (enc)
            encrypted = true;
        // Only plain items enter the chip data. Masked and encrypted ones contribute at most
        // through masked57 and the encrypted flag.
        bool keep = !msk && !enc;
        if (keep && !empty && (dfee25 || dfee26))
            keep = false;
        // Dropping an empty 9F53 goes together with had_9f53, which is set for a non-empty one
        // only: the value generated after the loop then replaces the empty item and does not
        // appear beside it.
        if (keep && empty &&
            (M_str_caseeq(tag, "DFEE12") || M_str_caseeq(tag, "DFEE23") || M_str_caseeq(tag, "DFEF4D") ||
             M_str_caseeq(tag, "9F53")))
            keep = false;
        if (rc == 3 && keep)
            M_buf_add_str(kept, item);
        M_free(item);
        M_free(value);
    }
    // Order of preference: 9F06, then 4F, then 84. If the card sent none of them, the brand is
    // unknown and no 9F53 is added.
    const char *aid = aids[0] != nullptr ? aids[0] : aids[1] != nullptr ? aids[1] : aids[2];
    if (rc == 3 && !had_9f53 && aid != nullptr && QX_icc_brand(aid) == 4) {
        char tcc[8] = {0};
        QX_icc_gen_9F53(dev, tcc, sizeof(tcc));
        M_buf_add_str(kept, "9F5301");
        M_buf_add_str(kept, tcc);
        QX_dev_log(dev, QX_LOG_DEBUG, "emv start tag: 9F5301%s", tcc);
    }
    if (rc == 3 && encrypted) {
        // Encrypted items were announced, so the encrypted track data must have come too. Without
        // them there would be nothing to charge, and the start fails before any chip data are
        // published.
        if (dfef4d == nullptr) {
            QX_idtech_log_error(dev, QX_RESULT_FAILURE_ICC, "Encrypted track data (tag DFEF4D) was missing.");
            rc = 0;
        } else {
            M_buf_t *et = M_buf_create();
            // The masked text is optional. With it the result is "masked|encrypted", otherwise the
            // encrypted part stands alone without a bar.
            if (masked57 != nullptr) {
                M_buf_add_str(et, masked57);
                M_buf_add_char(et, '|');
            }
            M_buf_add_str(et, dfef4d);
            char *text = M_buf_finish_str(et, nullptr);
            put_result(dev, "e_trackdata", text);
            M_free(text);
        }
    }
    if (rc == 3) {
        char *copy = M_buf_finish_str(kept, nullptr);
        // Finishing the buffer gives it up, so the pointer is cleared to keep the M_buf_cancel at
        // the end from releasing it a second time.
        kept       = nullptr;
        QX_icc_set(dev, M_str_isempty(copy) ? "yes" : copy, true);
        // QX_idtech_process_continue_payment_result reads this text back under the same key and
        // puts its own items behind it. "needcontinue" tells the caller that this step is due.
        M_hash_multi_u64_insert_str(dev->driver_store, tlv_key, copy != nullptr ? copy : "");
        put_result(dev, "needcontinue", "yes");
        M_free(copy);
    }
    for (auto &a2 : aids)
        M_free(a2);
    M_free(dfef4d);
    M_free(masked57);
    M_buf_cancel(kept);
    return rc;
}

// Sends the amount again, worked out by the same helper as in the start, followed by the language
// list, which may have changed since then if the card stated a preference.
bool QX_idtech_write_continue_payment(QX_dev_t *dev, M_buf_t *buf, uint64_t amount_key)
{
    if (dev == nullptr || buf == nullptr)
        return false;
    uint64_t amount = sent_amount(dev, amount_key);
    M_buf_t *block = M_buf_create();
    add_amount(block, amount);
    add_tlv(block, "DF10", lang_list(dev));
    add_tlv(block, "DFEE1A", k_dfee1a_continue);
    M_buf_add_str(buf, "00FFFF");
    add_block(dev, buf, block);
    M_buf_cancel(block);
    return true;
}

// True only for an offline approval or a go-online. The other codes are logged and return false
// before any item is read, so the chip data of the start remain as they were.
bool QX_idtech_process_continue_payment_result(QX_dev_t *dev, M_parser_t *answer, uint64_t tlv_key,
                                               uint64_t emv_active_key)
{
    if (dev == nullptr || answer == nullptr)
        return false;
    uint16_t code = 0;
    if (!QX_nga_read_response_code(answer, is_sp(dev), &code, nullptr, nullptr)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "emv continue response is missing the response code");
        return false;
    }
    switch (code) {
        case 0x0000:
        case 0x0004:
            break;
        case 0x0001:
        case 0x0003:
            QX_idtech_log_error(dev, QX_RESULT_CARDDECLINE, "emv continue - declined by card");
            return false;
        case 0x0008:
            QX_idtech_log_error(dev, QX_RESULT_TIMEOUT, "emv continue - timeout");
            return false;
        case 0x1001:
            QX_idtech_log_error(dev, QX_RESULT_BADPIN, "emv continue - bad or canceled PIN");
            // Among the failures in this function, only this one ends the active transaction in
            // the store.
            M_hash_multi_u64_remove(dev->driver_store, emv_active_key, true);
            return false;
        case 0x5025:
            QX_idtech_log_error(dev, QX_RESULT_CARDREMOVED, "emv continue - card removed prematurely");
            return false;
        default:
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "emv continue - unexpected error code 0x%02X: %s", code,
                                QX_nga_response_code_to_string(code));
            return false;
    }
    QX_dev_log(dev, QX_LOG_INFO, code == 0 ? "Successful AUTH - APPROVED OFFLINE" : "Successful AUTH - GO ONLINE");
    M_buf_t *text = M_buf_create();
    // Starts from the items kept by the start, so the chip data set below cover both exchanges. A
    // failed item read discards the whole text and publishes nothing.
    M_buf_add_str(text, get_str(dev, tlv_key));
    if (!is_sp(dev))
        M_parser_consume(answer, 1);
    while (M_parser_len(answer) > 0) {
        char *value = nullptr;
        bool  msk = false, enc = false;
        char *item = QX_idtech_read_next_tlv_strdup(answer, &value, &msk, &enc);
        if (item == nullptr) {
            M_buf_cancel(text);
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "emv continue - icc failed: couldn't read TLV tag");
            return false;
        }
        char tag[16];
        tag_of(item, tag, sizeof(tag));
        bool empty = M_str_isempty(value);
        // An empty 99 is left out along with the masked, encrypted and code-bearing items. The
        // language item is evaluated separately below, whether or not it is skipped.
        bool skip  = M_str_caseeq(tag, "DFEE25") || M_str_caseeq(tag, "DFEE26") || msk || enc ||
                    (M_str_caseeq(tag, "99") && empty);
        if (M_str_caseeq(tag, "5F2D") && !empty)
            language_update(dev, value);
        if (!skip) {
            char *shown = loggable(item, tag, value);
            QX_dev_log(dev, QX_LOG_DEBUG, "emv continue - tag: %s %s %s", shown, "", "");
            M_free(shown);
            M_buf_add_str(text, item);
        }
        M_free(item);
        M_free(value);
    }
    char *icc = M_buf_finish_str(text, nullptr);
    QX_icc_set(dev, icc, true);
    M_free(icc);
    // Going online leaves the transaction active, since a complete has to follow. An offline
    // approval is final, and the active mark is removed.
    if (code == 0x0004) {
        put_result(dev, "needcomplete", "yes");
        put_result(dev, "goonline", "yes");
    } else {
        M_hash_multi_u64_remove(dev->driver_store, emv_active_key, true);
    }
    return true;
}

// Builds the complete request from the chip data stored under icc_key: a byte saying whether the
// host was reached, those data in upper case, DFEE1B where a response code calls for it, and the
// language list. Nothing is written if the stored text is not whole hex bytes.
bool QX_idtech_write_complete_payment(QX_dev_t *dev, M_buf_t *buf, uint64_t icc_key, uint64_t no_online_key)
{
    if (dev == nullptr || buf == nullptr)
        return false;
    const char *icc       = get_str(dev, icc_key);
    bool        no_online = false;
    if (dev->driver_store != nullptr)
        M_hash_multi_u64_get_bool(dev->driver_store, no_online_key, &no_online);
    size_t ilen = M_str_len(icc);
    // An odd number of digits would shift everything behind it by half a byte. Empty or missing
    // chip data are accepted and simply add nothing.
    if (ilen % 2 != 0 || (ilen != 0 && !M_str_ishex(icc))) {
        QX_idtech_log_error(dev, QX_RESULT_INVALIDUSE, "emv complete called with chip data that are not hex");
        return false;
    }
    const char    *dfee1b[4] = {nullptr, nullptr, nullptr, "0000"};
    char           arc[8]    = {0};
    bool           have_arc  = false;
    // The authorisation response code: an 8A of two bytes among the items
    // (the search stops at an item that does not read).
    size_t   blen  = 0;
    uint8_t *bytes = ilen != 0 ? M_bincodec_decode_alloc(icc, ilen, &blen, M_BINCODEC_HEX) : nullptr;
    if (bytes != nullptr) {
        M_parser_t *p = M_parser_create_const(bytes, blen, 0);
        while (M_parser_len(p) > 0) {
            char *value = nullptr;
            char *item  = QX_idtech_read_next_tlv_strdup(p, &value, nullptr, nullptr);
            if (item == nullptr)
                break;
            char tag[16];
            tag_of(item, tag, sizeof(tag));
            // Four hex digits are the two bytes of the code. An 8A of another length does not end
            // the search, and a later one may still match.
            bool found = M_str_caseeq(tag, "8A") && M_str_len(value) == 4;
            if (found) {
                M_str_cpy(arc, sizeof(arc), value);
                have_arc = true;
            }
            M_free(item);
            M_free(value);
            if (found)
                break;
        }
        M_parser_destroy(p);
        M_free(bytes);
    }
    M_buf_add_str(buf, no_online ? "00" : "01");
    M_buf_add_str_upper(buf, icc != nullptr ? icc : "");
    // A missing code, or 5A33, sends no DFEE1B at all.
    if (have_arc && !M_str_caseeq(arc, "5A33")) {
        M_str_upper(arc);
        // The code replaces one of the first three entries and the other two keep their defaults.
        // 3130 gives 3130 3031 3035 0000, while 3531, which matches neither list, gives 3030 3031
        // 3531 0000.
        if (M_str_eq(arc, "3030") || M_str_eq(arc, "3130") || M_str_eq(arc, "3131")) {
            dfee1b[0] = arc;
            dfee1b[1] = "3031";
            dfee1b[2] = "3035";
        } else if (M_str_eq(arc, "3031") || M_str_eq(arc, "3032")) {
            dfee1b[0] = "3030";
            dfee1b[1] = arc;
            dfee1b[2] = "3035";
        } else {
            dfee1b[0] = "3030";
            dfee1b[1] = "3031";
            dfee1b[2] = arc;
        }
        // The length byte 08 is written by hand and relies on there being four entries of two
        // bytes each.
        M_buf_add_str(buf, "DFEE1B08");
        for (const char *part : dfee1b)
            M_buf_add_str(buf, part);
    }
    add_tlv(buf, "DF10", lang_list(dev));
    return true;
}

// Codes 0 to 3 are outcomes and everything above is a failure. Each outcome ends the active
// transaction and publishes the reader's items, a decline as well. False therefore does not mean
// that there are no chip data.
bool QX_idtech_process_complete_payment_result(QX_dev_t *dev, M_parser_t *answer, uint64_t emv_active_key)
{
    if (dev == nullptr || answer == nullptr)
        return false;
    uint16_t code = 0;
    if (!QX_nga_read_response_code(answer, is_sp(dev), &code, nullptr, nullptr)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "emv complete response is missing the response code");
        return false;
    }
    if (code > 0x0003) {
        if (code == 0x0008)
            QX_idtech_log_error(dev, QX_RESULT_TIMEOUT, "emv complete - timeout");
        else if (code == 0x5025)
            QX_idtech_log_error(dev, QX_RESULT_CARDREMOVED, "emv complete - card removed prematurely");
        else
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "emv complete - unexpected error code 0x%02X: %s", code,
                                QX_nga_response_code_to_string(code));
        return false;
    }
    QX_dev_log(dev, QX_LOG_INFO, "TXN RESULT: %s", QX_nga_response_code_to_string(code));
    M_hash_multi_u64_remove(dev->driver_store, emv_active_key, true);
    if (!is_sp(dev))
        M_parser_consume(answer, 1);
    // Unlike the continue, this starts from an empty buffer: the text passed on holds only the
    // items of this answer.
    M_buf_t *kept = M_buf_create();
    while (M_parser_len(answer) > 0) {
        char *value = nullptr;
        bool  msk = false, enc = false;
        char *item = QX_idtech_read_next_tlv_strdup(answer, &value, &msk, &enc);
        if (item == nullptr) {
            M_buf_cancel(kept);
            QX_idtech_log_error(dev, QX_RESULT_GENERICFAIL, "emv complete - icc failed: couldn't read TLV tag");
            return false;
        }
        char tag[16];
        tag_of(item, tag, sizeof(tag));
        log_item(dev, "emv complete - tag: ", item, tag, value);
        if (!msk && !enc && !M_str_caseeq(tag, "DFEE25") && !M_str_caseeq(tag, "DFEE26"))
            M_buf_add_str(kept, item);
        M_free(item);
        M_free(value);
    }
    char *icc = M_buf_finish_str(kept, nullptr);
    QX_icc_set(dev, icc, true);
    M_free(icc);
    // Reported last on purpose of order: the chip data of a declined transaction are already set
    // when the error is logged.
    if (code == 0x0001 || code == 0x0003) {
        QX_idtech_log_error(dev, QX_RESULT_CARDDECLINE, "emv complete - transaction declined");
        return false;
    }
    return true;
}

// Overwrites the previous transaction's tie with the new amount and leaves counter and number
// empty. That emptiness is what allows the first result taken to fill them in.
void QX_idtech_tie_begin(QX_dev_t *dev, uint64_t tie_key, uint64_t amount_key)
{
    if (dev == nullptr)
        return;
    tie t;
    M_mem_set(&t, 0, sizeof(t));
    M_snprintf(t.part[k_tie_amount], sizeof(t.part[0]), "%012llu",
               static_cast<unsigned long long>(sent_amount(dev, amount_key)));
    tie_save(dev, tie_key, t);
}

bool QX_idtech_tie_result(QX_dev_t *dev, M_parser_t *answer, bool final, const char *opname, uint64_t tie_key)
{
    // By content alone, whatever the exchange.
    return judge(dev, nullptr, answer, QX_IDTECH_EXCH_NONE, !final, opname, tie_key, 0) != QX_IDTECH_RESULT_PASS;
}

void QX_idtech_owed_init(QX_messaging_idtech_t *m)
{
    if (m != nullptr)
        QX_owed_init(&m->owed, QX_IDTECH_OWED_MS, k_exch_names);
}

void QX_idtech_owed_sent(QX_messaging_idtech_t *m, QX_idtech_exch_t exch)
{
    if (m == nullptr)
        return;
    // The request must already be in the messenger's list, as the last entry there is marked with
    // the exchange. The card flag is cleared because a new exchange has not seen a card yet.
    QX_owed_sent(&m->owed, static_cast<uint32_t>(exch));
    QX_owed_card(&m->owed, false);
    // The request last sent is the exchange's.
    if (m->has_current && m->num_requests > 0)
        m->requests[m->num_requests - 1].exch = static_cast<uint8_t>(exch);
    owed_keep(m);
}

void QX_idtech_owed_card(QX_messaging_idtech_t *m)
{
    // Acts only while a start is awaited and only once, so repeated display messages cause neither
    // further updates nor log lines.
    if (m == nullptr || m->owed.due != QX_IDTECH_EXCH_START || m->owed.card != 0)
        return;
    QX_owed_card(&m->owed, true);
    if (m->dev != nullptr)
        QX_dev_log(m->dev, QX_LOG_INFO, "emv start - the reader has a card");
}

void QX_idtech_owed_display(QX_messaging_idtech_t *m, const M_list_u64_t *tags)
{
    // Lines that tell of a card in the reader: read with a chip that
    // failed (use chip reader, use magstripe, insert again), being read
    // (please wait, processing), or to be taken out (remove card).
    static const uint64_t k_card_tags[] = {14, 17, 19, 26, 39, 42};
    size_t                n             = M_list_u64_len(tags);
    for (size_t i = 0; i < n; i++) {
        // One matching line is enough. The numbers are message tags as QX_nga_parse_output_message
        // lists them, not the reader's raw codes.
        for (uint64_t t : k_card_tags) {
            if (M_list_u64_at(tags, i) == t) {
                QX_idtech_owed_card(m);
                return;
            }
        }
    }
}

void QX_idtech_owed_answered(QX_messaging_idtech_t *m)
{
    if (m == nullptr)
        return;
    // The awaited answer has arrived. Refreshing the pending setting afterwards lets the device
    // stop keeping messages if nothing else is owed.
    QX_owed_settled(&m->owed);
    owed_keep(m);
}

void QX_idtech_owed_give_up(QX_messaging_idtech_t *m, uint64_t tie_key)
{
    // Without an exchange under way there is nothing to hand over, so calling this again after the
    // answer does no harm to the record.
    if (m == nullptr || m->dev == nullptr || m->owed.due == QX_IDTECH_EXCH_NONE)
        return;
    // What the transaction gave the reader goes with the record.
    m->owed.txn = tie_to_owed(tie_load(m->dev, tie_key));
    QX_owed_give_up(m->dev, &m->owed, "operation ended");
    owed_keep(m);
}

bool QX_idtech_owed_passed(QX_messaging_idtech_t *m, const unsigned char *msg, size_t len, const char *where)
{
    if (m == nullptr || m->dev == nullptr)
        return false;
    uint16_t code = 0;
    uint32_t exch = QX_IDTECH_EXCH_NONE;
    // Anything that does not look like a transaction result gives false and leaves the record
    // untouched, so the caller can handle the message in the usual way.
    if (!result_shape(m->dev, msg, len, &code, &exch))
        return false;
    const uint32_t steps = steps_of(m->dev, exch, code);
    // Worked out before QX_owed_passed is given the record, because the log line describes the
    // state the message met: whether it fits the older step still owed or the one now due.
    const bool     clear = (m->owed.step != QX_OWED_NONE && (steps & QX_OWED_BIT(m->owed.step)) != 0) ||
                       (m->owed.due != QX_OWED_NONE && (steps & QX_OWED_BIT(m->owed.due)) != 0);
    QX_dev_log(m->dev, QX_LOG_WARN, "%s: result 0x%04X of an earlier transaction passed over%s", M_str_safe(where), code,
               clear ? " (the result still owed came)" : "");
    QX_owed_passed(m->dev, &m->owed, steps);
    owed_keep(m);
    return true;
}

bool QX_idtech_owed_result_shape(QX_messaging_idtech_t *m, const unsigned char *msg, size_t len)
{
    // With nothing owed the shape is not even looked at, so ordinary traffic is not held up by a
    // chance resemblance.
    if (m == nullptr || m->dev == nullptr || !QX_owed_any(&m->owed))
        return false;
    uint16_t code = 0;
    uint32_t exch = QX_IDTECH_EXCH_NONE;
    return result_shape(m->dev, msg, len, &code, &exch);
}

bool QX_idtech_owed_own_result(QX_messaging_idtech_t *m, uint32_t exch, const unsigned char *msg, size_t len)
{
    // Stricter than the shape test alone: the exchange asked about must be the one now due, and
    // the message must be able to answer it.
    if (m == nullptr || m->dev == nullptr || exch == QX_IDTECH_EXCH_NONE || m->owed.due != exch)
        return false;
    uint16_t code  = 0;
    uint32_t shape = QX_IDTECH_EXCH_NONE;
    return result_shape(m->dev, msg, len, &code, &shape) && (steps_of(m->dev, shape, code) & QX_OWED_BIT(exch)) != 0;
}

bool QX_idtech_owed_stands(QX_messaging_idtech_t *m, uint64_t bound_ms)
{
    if (m == nullptr)
        return false;
    // The bound is set before the question because it belongs to the answer. The record goes in by
    // address and may change, hence the refresh that follows.
    m->owed.bound_ms = bound_ms;
    const bool stands = QX_owed_stands(m->dev, &m->owed);
    owed_keep(m);
    return stands;
}

QX_idtech_verdict_t QX_idtech_judge_result(QX_dev_t *dev, QX_messaging_idtech_t *m, M_parser_t *answer,
                                           QX_idtech_exch_t exch, const char *opname, uint64_t tie_key,
                                           uint64_t bound_ms)
{
    // Every exchange but the complete counts as a first result, from which the transaction may
    // learn its counter and number.
    return judge(dev, m, answer, exch, exch != QX_IDTECH_EXCH_COMPLETE, opname, tie_key, bound_ms);
}

// Codes 1 to 39 are their own tags, 64 to 66 continue with 40 to 42, and 67 shares tag 39. Unknown
// codes give 0, for which the text table has no entry.
int QX_idtech_code_to_msgtag(unsigned char code)
{
    if (code >= 1 && code <= 39)
        return code;
    switch (code) {
        case 64:
            return 40;
        case 65:
            return 41;
        case 66:
            return 42;
        case 67:
            return 39;
        default:
            return 0;
    }
}

// An unknown tag yields the literal "<NULL>" and not a null pointer, so callers can log or store
// the result without a test. Languages other than 1 and 2 get English.
const char *QX_idtech_msgtag_to_str(int tag, int lang)
{
    for (const auto &m : k_msg_texts) {
        if (m.tag != tag)
            continue;
        return lang == 1 ? m.fr : lang == 2 ? m.es : m.en;
    }
    return "<NULL>";
}

// Returns an index into k_lines, 0 to 4, or 5 for a mode that is not known. The 5 is returned
// without logging because it lies outside the table.
int QX_idtech_display_mode_to_tag(QX_dev_t *dev, unsigned char mode)
{
    static const char *const k_lines[] = {
        "[LCD command]: display menu, then get line entry selected by user",
        "[LCD command]: display prompt, then get user function key press",
        "[LCD command]: display message, no user input",
        "[LCD command]: display language menu, get language selected by user",
        "[LCD command]: clear screen",
    };
    int kind = 5;
    switch (mode) {
        case 1:
            kind = 0;
            break;
        case 2:
            kind = 1;
            break;
        case 3:
            kind = 2;
            break;
        case 8:
            kind = 3;
            break;
        case 16:
            kind = 4;
            break;
        default:
            break;
    }
    if (kind < 5)
        QX_dev_log(dev, QX_LOG_INFO, "%s", k_lines[kind]);
    return kind;
}

// Walks a display message: a language field, which is skipped, then a counted field of lines. Each
// line adds one entry to each list given. The lists are emptied first, and when a later line
// fails, the entries added before it stay.
bool QX_nga_parse_output_message(M_parser_t *parser, QX_dev_t *dev, const char *opname, M_list_u64_t *tags,
                                 M_list_str_t *texts)
{
    if (tags != nullptr)
        M_list_u64_remove_range(tags, 0, M_list_u64_len(tags));
    if (texts != nullptr)
        M_list_str_remove_range(texts, 0, M_list_str_len(texts));
    if (dev == nullptr || parser == nullptr)
        return false;
    const char *name = opname != nullptr ? opname : "";
    size_t      lang_len = 0;
    if (!QX_nga_read_len(parser, &lang_len)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: couldn't read length of language field from output message",
                            name);
        return false;
    }
    if (!M_parser_consume(parser, lang_len)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: language field missing from output message", name);
        return false;
    }
    size_t d = 0;
    if (!QX_nga_read_len(parser, &d)) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR,
                            "%s: couldn't read length of display message field from output message", name);
        return false;
    }
    // d counts the bytes left in the display field. With d = 10, a coded line takes 3 and leaves
    // 7, and a text of five characters takes 5 + 2 and leaves 0. The loop needs three bytes, so
    // the subtraction for a coded line cannot wrap.
    while (d > 2) {
        unsigned char line = 0;
        if (!M_parser_read_byte(parser, &line)) {
            QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: output message ended before end of line", name);
            return false;
        }
        // The top bit of the line byte selects the form: a message code followed by 0x1C, or free
        // text ending in 0x1C. The other seven bits are the line number.
        if ((line & 0x80) != 0) {
            unsigned char code = 0, fs = 0;
            if (!M_parser_read_byte(parser, &code) || !M_parser_read_byte(parser, &fs)) {
                QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: output message ended before end of line", name);
                return false;
            }
            if (fs != 0x1C) {
                QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: display message code not terminated", name);
                return false;
            }
            int         tag  = QX_idtech_code_to_msgtag(code);
            const char *text = QX_idtech_msgtag_to_str(tag, QX_dev_get_current_language(dev));
            if (tags != nullptr)
                M_list_u64_insert(tags, static_cast<uint64_t>(tag));
            if (texts != nullptr)
                M_list_str_insert(texts, text);
            // Two of the messages also drive the status shown to the user, because they tell that
            // the reader is busy.
            if (tag == 17)
                QX_emvstatus_update(dev, 6);
            else if (tag == 26)
                QX_emvstatus_update(dev, 7);
            QX_dev_log(dev, QX_LOG_INFO, "[LCD line %d]: %s", line & 0x7F, text);
            d -= 3;
        } else {
            const unsigned char *p   = M_parser_peek(parser);
            size_t               len = M_parser_len(parser);
            size_t               n   = 0;
            while (n < len && p[n] != 0x1C)
                n++;
            if (n == len) {
                QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: display message string not terminated", name);
                return false;
            }
            // The search for 0x1C covers everything left in the parser, not just this field. This
            // test rejects a terminator found beyond the field, and it keeps the unsigned
            // subtraction below from wrapping.
            if (n + 2 > d) {
                QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: display message string length invalid", name);
                return false;
            }
            char *text = M_parser_read_strdup(parser, n);
            M_parser_consume(parser, 1);
            // Free text has no entry in the message table, so it gets 43, the number after the
            // last tag there.
            if (tags != nullptr)
                M_list_u64_insert(tags, 43);
            if (texts != nullptr)
                M_list_str_insert(texts, text != nullptr ? text : "");
            QX_dev_log(dev, QX_LOG_INFO, "[LCD line %d]: %s", line, text != nullptr ? text : "");
            M_free(text);
            d -= n + 2;
        }
    }
    // One or two bytes left over are too few for another pass and mean that the announced length
    // and the lines disagree.
    if (d != 0) {
        QX_idtech_log_error(dev, QX_RESULT_DEVICE_ERROR, "%s: length inconsistency detected in LCD output message", name);
        return false;
    }
    return true;
}

} // extern "C"
