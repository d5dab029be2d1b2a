// NEO transaction results: the EMV result code of contact and swiped
// transactions (DFEE25) and the error record of contactless ones (DFEE02,
// FFEE1F on NEO1 readers) turned into a device result, an "error" text and
// EMV status reports.
#include "devices/drivers/neo/qx_neo_int.hpp"

using namespace zorvane::neo;

namespace {

constexpr QX_result_t SUCCESS   = QX_RESULT_SUCCESS;
constexpr QX_result_t GENERIC   = QX_RESULT_GENERICFAIL;
constexpr QX_result_t DEVERR    = QX_RESULT_DEVICE_ERROR;
constexpr QX_result_t ICC       = QX_RESULT_FAILURE_ICC;
constexpr QX_result_t CLESS     = QX_RESULT_FAILURE_CLESS;
constexpr QX_result_t UNSUP     = QX_RESULT_UNSUPPORTEDCARD;

// One EMV result code and all that follows from it: the log text, the device result, the status
// report and the message. Rows with SUCCESS have no message; each other row must have one, because
// check_dfee25 passes it to a "%s" format.
struct emv_row {
    // Compared after the low two bits of the high byte have been cleared. A row whose high byte
    // has either of those bits set could therefore never match a code from the reader.
    uint16_t    code;
    const char *log;
    QX_result_t result;
    // Reported before the result is judged.
    int         emv_status; // 0: none
    const char *error;
};

// Searched in order; the 0xFFFF row answers every code not listed.
constexpr emv_row k_emv_codes[] = {
    {0x0000, "APPROVED (offline)", SUCCESS, 0, nullptr},
    {0x0001, "DECLINED (offline)", QX_RESULT_CARDDECLINE, 0, "Declined offline by card"},
    {0x0002, "APPROVED", SUCCESS, 0, nullptr},
    {0x0003, "DECLINED", QX_RESULT_DECLINE, 0, "Declined"},
    {0x0004, "GO ONLINE", SUCCESS, 0, nullptr},
    {0x0005, "CALL YOUR BANK", QX_RESULT_DECLINE, 0, "Call your bank"},
    {0x0006, "NOT ACCEPTED", UNSUP, 0, "Not accepted"},
    {0x0007, "MSR FALLBACK", SUCCESS, 0, nullptr},
    {0x0008, "TIME OUT", QX_RESULT_TIMEOUT, 0, "Timeout"},
    {0x0009, "GO ONLINE (Contactless)", SUCCESS, 0, nullptr},
    {0x0010, "(start transaction success)", SUCCESS, 0, nullptr},
    {0x0011, "MSR Success", SUCCESS, 0, nullptr},
    {0x0012, "TERMINATE (TRANSACTION_CANCELED)", GENERIC, 0, "Transaction canceled"},
    {0x007A, "CTLS TWO CARDS", QX_RESULT_FAILURE_CLESS_2PCARD, 10, "Multiple cards tapped"},
    {0x007D, "CTLS TERMINATE TRY ANOTHER", CLESS, 10, "Tap another card"},
    {0x007E, "CTLS TERMINATE", CLESS, 10, "Tap failure     "},
    {0x00FF, "UNABLE TO REACH HOST", GENERIC, 0, "Unable to reach host"},
    {0x1001, "TERMINATE (FILE_ARG_INVALID)", GENERIC, 0, "Invalid file argument"},
    {0x1002, "TERMINATE (FILE_OPEN_FAILED)", DEVERR, 0, "File open failed"},
    {0x1003, "TERMINATE (FILE_OPERATION_FAILED)", DEVERR, 0, "File operation failed"},
    {0x2001, "TERMINATE (MEMORY_NOT_ENOUGH)", DEVERR, 0, "Not enough memory"},
    {0x3001, "TERMINATE (SMARTCARD_OK)", GENERIC, 0, "Smartcard OK"},
    {0x3002, "TERMINATE (SMARTCARD_FAIL)", ICC, 11, "Failure reading chip"},
    {0x3003, "TERMINATE (SMARTCARD_INIT_FAILED)", GENERIC, 0, "Smartcard init failed"},
    {0x3004, "TERMINATE (FALLBACK_SITUATION)", UNSUP, 0, "Fallback situation"},
    {0x3005, "TERMINATE (SMARTCARD_ABSENT)", GENERIC, 0, "Smartcard absent"},
    {0x3006, "TERMINATE (SMARTCARD_TIMEOUT)", QX_RESULT_TIMEOUT, 0, "Smartcard timeout"},
    {0x3007, "TERMINATE (MSR_CARD_ERROR)", QX_RESULT_BADREAD, 12, "Bad swipe"},
    {0x3010, "FALLBACK TO MSR (SSL2_ICCMSR_DATA_FALLBACK)", ICC, 8, "Fallback to swipe"},
    {0x3011, "FALLBACK TO MSR (SSL2_ICCMSR_DATA_SERVICE)", ICC, 8, "Fallback to swipe"},
    {0x3012, "CHIP ERROR (SSL2_ICCMSR_CARD_ERROR)", ICC, 8, "Chip error"},
    {0x3013, "TIMEOUT AFTER FALLBACK (SSL2_ICCMSR_TIMEOUT)", QX_RESULT_TIMEOUT, 0, "Timeout after fallback"},
    {0x5001, "TERMINATE (PARSING_TAGS_FAILED)", GENERIC, 0, "Tags parse failed"},
    {0x5002, "TERMINATE (CARD_DATA_ELEMENT_DUPLICATE)", GENERIC, 0, "Duplicate card"},
    {0x5003, "TERMINATE (DATA_FORMAT_INCORRECT)", GENERIC, 0, "Data format incorrect"},
    {0x5004, "NOT_ACCEPTED (APP_NO_TERM)", UNSUP, 0, "No AID on terminal"},
    {0x5005, "NOT_ACCEPTED (APP_NO_MATCHING)", UNSUP, 0, "Unsupported card (No matching AID)"},
    {0x5006, "TERMINATE (MANDATORY_OBJECT_MISSING)", ICC, 0, "Missing manadatory object"},
    {0x5007, "TERMINATE (APP_SELECTION_RETRY)", ICC, 0, "AID selection retry"},
    {0x5008, "TERMINATE (AMOUNT_ERROR_GET)", DEVERR, 0, "Error getting amount"},
    {0x5009, "TERMINATE (CARD_REJECTED)", UNSUP, 0, "Card rejected"},
    {0x5010, "TERMINATE (AIP_NOT_RECEIVED)", ICC, 0, "AIP not received"},
    {0x5011, "TERMINATE (AFL_NOT_RECEIVED)", ICC, 0, "AFL not received"},
    {0x5012, "TERMINATE (AFL_LEN_OUT_OF_RANGE)", ICC, 0, "AFL too long"},
    {0x5013, "TERMINATE (SFI_OUT_OF_RANGE)", ICC, 0, "SFI out of range"},
    {0x5014, "TERMINATE (AFL_INCORRECT)", ICC, 0, "AFL incorrect"},
    {0x5015, "TERMINATE (EXP_DATE_INCORRECT)", ICC, 0, "Incorrect expiration date"},
    {0x5016, "TERMINATE (EFF_DATE_INCORRECT)", ICC, 0, "Incorrect effective date"},
    {0x5017, "TERMINATE (ISS_COD_TBL_OUT_OF_RANGE)", ICC, 0, "ISS COD table out of range"},
    {0x5018, "TERMINATE (CRYPTOGRAM_TYPE_INCORRECT)", ICC, 0, "Incorrect cryptogram type"},
    {0x5019, "TERMINATE (PSE_BY_CARD_NOT_SUPPORTED)", UNSUP, 0, "Unsupported PSE"},
    {0x5020, "TERMINATE (USER_LANGUAGE_SELECTED)", GENERIC, 0, "User language selected"},
    {0x5021, "NOT_ACCEPTED (SERVICE_NOT_ALLOWED)", GENERIC, 0, "Service not allowed"},
    {0x5022, "TERMINATE (NO_TAG_FOUND)", ICC, 0, "No tag found"},
    {0x5023, "TERMINATE (CARD_BLOCKED)", QX_RESULT_CARDAPPBLOCKED, 11, "Card blocked"},
    {0x5024, "TERMINATE (LEN_INCORRECT)", GENERIC, 0, "Length incorrect"},
    {0x5025, "TERMINATE (CARD_COM_ERROR)", QX_RESULT_CARDREMOVED, 0, "Card removed early"},
    {0x5026, "TERMINATE (TSC_NOT_INCREASED)", ICC, 0, "TSC not increased"},
    {0x5027, "TERMINATE (HASH_INCORRECT)", ICC, 0, "Hash incorrect"},
    {0x5028, "TERMINATE (ARC_NOT_PRESENCED)", ICC, 0, "No EMV ARC"},
    {0x5029, "TERMINATE (ARC_INVALID)", ICC, 0, "Invalid EMV ARC"},
    {0x5030, "TERMINATE (COMM_NO_ONLINE)", QX_RESULT_DEVICE_DISCONNECTED, 0, "No online communication"},
    {0x5031, "TERMINATE (TRAN_TYPE_INCORRECT)", GENERIC, 0, "Incorrect transaction type"},
    {0x5032, "TERMINATE (APP_NO_SUPPORT)", UNSUP, 0, "AID is not supported"},
    {0x5033, "TERMINATE (APP_NOT_SELECT)", ICC, 0, "AID not selected"},
    {0x5034, "TERMINATE (LANG_NOT_SELECT)", GENERIC, 0, "Language not selected"},
    {0x5035, "TERMINATE (TERM_DATA_NOT_PRESENCED)", DEVERR, 0, "No terminal data"},
    {0x5036, "TERMINATE (CARD_BLOCKED)", QX_RESULT_CARDAPPBLOCKED, 11, "Card blocked"},
    {0x6001, "TERMINATE (CVM_TYPE_UNKNOWN)", GENERIC, 0, "CVM type unknown"},
    {0x6002, "TERMINATE (CVM_AIP_NOT_SUPPORTED)", GENERIC, 0, "CVM AIP not supported"},
    {0x6003, "TERMINATE (CVM_TAG_8E_MISSING)", ICC, 0, "Missing CVM tag 8E"},
    {0x6004, "TERMINATE (CVM_TAG_8E_FORMAT_ERROR)", ICC, 0, "CVM tag 8E malformatted"},
    {0x6005, "TERMINATE (CVM_CODE_IS_NOT_SUPPORTED)", GENERIC, 0, "Unsupported CVM code"},
    {0x6006, "TERMINATE (CVM_COND_CODE_IS_NOT_SUPPORTED)", GENERIC, 0, "Unsupported CVM condition code"},
    {0x6007, "TERMINATE (CVM_NO_MORE)", GENERIC, 0, "No more CVMs available"},
    {0x6008, "TERMINATE (PIN_BYPASSED_BEFORE)", GENERIC, 0, "PIN already bypassed"},
    {0x7001, "PK BUFFER SIZE TOO BIG", GENERIC, 0, "PK buffer size too big"},
    {0x7002, "PK FILE WRITE ERROR", GENERIC, 0, "PK file write error"},
    {0x7003, "PK HASH ERROR", GENERIC, 0, "PK hash error"},
    {0x8002, "CARD HOLDER CONFIRMATION NOT PRESENCED", GENERIC, 0, "Missing cardholder confirmation"},
    {0x8003, "GET ONLINE PIN", SUCCESS, 0, nullptr},
    {0xFFFF, "(unknown code)", GENERIC, 0, "Generic failure"},
};

// Catches a row lost or added by accident, and must be changed along with the table. It does not
// check order or duplicates: with two rows for one code the first wins, and a row placed after
// 0xFFFF is never reached.
static_assert(sizeof(k_emv_codes) / sizeof(k_emv_codes[0]) == 82, "EMV result code rows");

// One contactless error code. The text becomes part of the "Transaction failed" message, except
// for 0x20, where the card's status word supplies the wording instead.
struct cless_row {
    uint8_t     code;
    const char *text;
    QX_result_t result;
    // As in emv_row, 0 means that no status is reported.
    int         emv_status;
};

// Searched in order; the 0x00 row answers every code not listed. The
// reader's 0x2C (its cancel after the card's answer) reports the card's
// decline, its 0x42 a cancel; neither ever passes for success.
constexpr cless_row k_cless_codes[] = {
    {0x01, "Commands received in incorrect order", QX_RESULT_INVALIDUSE, 0},
    {0x02, "Insert card", CLESS, 17},
    {0x03, "Must specify transaction amount", QX_RESULT_INVALIDUSE, 0},
    {0x04, "Contactless not supported with this card", UNSUP, 0},
    {0x05, "Needs insert", CLESS, 17},
    {0x06, "Needs swipe", ICC, 18},
    {0x08, "Transaction timed out", QX_RESULT_TIMEOUT, 0},
    {0x20, "Check RF State Code", CLESS, 0},
    {0x21, "Multiple cards detected", QX_RESULT_FAILURE_CLESS_2PCARD, 10},
    {0x22, "Amount exceeds contactless limit", QX_RESULT_CLESS_OVERLIMIT, 0},
    {0x24, "Communication error with card", CLESS, 10},
    {0x25, "Card unsupported", UNSUP, 0},
    {0x26, "Card expired", QX_RESULT_EXPIRED, 8},
    {0x27, "Card unsupported", UNSUP, 0},
    {0x2C, "Transaction canceled", QX_RESULT_CARDDECLINE, 0},
    {0x2D, "Transaction canceled", QX_RESULT_CANCEL, 0},
    {0x30, "Communication error with card", CLESS, 10},
    {0x40, "Unknown data element", CLESS, 0},
    {0x41, "Card missing required data", CLESS, 0},
    {0x42, "Transaction declined by card", QX_RESULT_CANCEL, 0},
    {0x44, "Could not authenticate card", CLESS, 0},
    {0x50, "Missing CAPK", CLESS, 0},
    {0x51, "Key matching failure", CLESS, 0},
    {0x52, "Data authentication failed", CLESS, 0},
    {0x53, "Missing ICC public key", CLESS, 0},
    {0x54, "Authentication failed on card", CLESS, 0},
    {0x55, "Device misconfigured (processing restriction failure)", CLESS, 0},
    {0x56, "Device misconfigured (TRM failure)", CLESS, 0},
    {0x57, "Device misconfigured (CVM failure)", CLESS, 0},
    {0x58, "Device misconfigured (TAA failure)", CLESS, 0},
    {0x59, "Card expired", QX_RESULT_EXPIRED, 8},
    {0x5A, "CVM failure (Interac)", CLESS, 0},
    {0x61, "Log not found", CLESS, 0},
    {0x62, "Generic device error", CLESS, 0},
    {0x63, "Data element error", CLESS, 0},
    {0x73, "Torn transaction log (possible system time error)", CLESS, 0},
    {0x80, "Missing merchant", CLESS, 0},
    {0x81, "TLV parse failure", CLESS, 0},
    {0x82, "Missing merchant data", CLESS, 0},
    {0x83, "System memory error", CLESS, 0},
    {0x84, "Application skip error", CLESS, 0},
    {0x85, "Application version error", CLESS, 0},
    {0x88, "Long-Term Private Key needs loading", CLESS, 0},
    {0x00, "Unknown error", CLESS, 0},
};

// The count includes the closing 0x00 row. New codes have to go above that row, because the search
// stops there.
static_assert(sizeof(k_cless_codes) / sizeof(k_cless_codes[0]) == 44, "contactless error rows");

// The text for one card status word, written with SW1 as the high byte: SW1 69 and SW2 85 are
// looked up as 0x6985.
struct apdu_row {
    uint16_t    sw;
    const char *text;
};

// The UTF-8 bytes of an en dash, joined to the texts by literal concatenation. The name is so
// short that it is undefined again right after the table, before it can clash with other code.
#define D "\xE2\x80\x93"
// Unlike the other tables this one has no catch-all row, so a status word that is not listed gives
// no text and the caller falls back to its own.
constexpr apdu_row k_apdu[] = {
    {0x6281, "Data may be corrupted"},
    {0x62A4, "Card locked"},
    {0x62F7, "Cardholder locked"},
    {0x6382, "Card key not supported"},
    {0x6383, "Reader key not supported"},
    {0x6384, "Plaintext transmission not supported"},
    {0x6385, "Secured transmission not supported"},
    {0x6388, "Key number not valid"},
    {0x6389, "Key length is not correct"},
    {0x63C0, "Verify fail, no tries left"},
    {0x63C1, "Verify fail, 1 try left"},
    {0x63C2, "Verify fail, 2 tries left"},
    {0x63C3, "Verify fail, 3 tries left"},
    {0x6401, "Command timeout"},
    {0x6501, "Write error, memory failure"},
    {0x6601, "Timeout while receiving"},
    {0x6982, "Security condition not satisfied"},
    {0x6983, "Authentication method blocked"},
    {0x6985, "Conditions of use not satisfied"},
    {0x6986, "Command not allowed"},
    {0x69F0, "Permission Denied"},
    {0x69F1, "Permission Denied " D " Missing Privilege"},
    {0x6A80, "The parameters in the data field are incorrect"},
    {0x6A81, "Function not supported"},
    {0x6A82, "File not found"},
    {0x6A88, "Referenced data not found"},
    {0x6A89, "File already exists"},
    {0x6E00, "Class not supported"},
    {0x6F00, "Command aborted"},
    {0x6FFF, "Card dead"},
    {0x9004, "PIN not succesfully verified, 3 or more PIN tries left"},
    {0x9080, "Unblock Try Counter has reached zero"},
    {0x9102, "Transaction number reached its limit"},
    {0x910E, "NV-Memory to complete command"},
    {0x9140, "Invalid key number specified"},
    {0x917E, "Length of command string invalid"},
    {0x919E, "Value of the parameter invalid"},
    {0x91A0, "Requested AID not present on PICC"},
    {0x91AE, "Authentication status does not allow the requested command"},
    {0x91BE, "Out of boundary"},
    {0x91CA, "Previous Command was not fully completed"},
    {0x91CD, "PICC was disabled by an unrecoverable error"},
    {0x91CE, "Number of Applications limited to 28"},
    {0x91DE, "File or application already exists"},
    {0x91EE, "Could not complete NV-write operation due to loss of power"},
    {0x91F0, "Specified file number does not exist"},
    {0x91F1, "Unrecoverable error within file"},
    {0x9210, "Insufficient memory. No more storage available"},
    {0x9303, "Application is permanently locked"},
    {0x9401, "Candidate currency code does not match purse currency"},
    {0x9402, "Candidate amount too high"},
    {0x9403, "Candidate amount too low"},
    {0x9407, "Bad currency : purse engine has no slot with R3bc currency"},
    {0x9408, "R3bc currency not supported in purse engine"},
    {0x9700, "PIN blocked and Unblock Try Counter is 1 or 2"},
    {0x9702, "Main keys are blocked"},
    {0x9704, "PIN not succesfully verified, 3 or more PIN tries left"},
    {0x9785, "Limit exceeded " D " C-MAC key"},
    {0x9786, "SM error " D " Limit exceeded " D " R-MAC key"},
    {0x9787, "Limit exceeded " D " sequence counter"},
    {0x9788, "Limit exceeded " D " R-MAC length"},
    {0x9802, "No PIN defined"},
    {0x9804, "Access conditions not satisfied, authentication failed"},
    {0x9835, "ASK RANDOM or GIVE RANDOM not executed"},
    {0x9840, "PIN verification not successful"},
    {0x9900, "1 PIN try left"},
    {0x9904, "PIN not succesfully verified, 1 PIN try left"},
    {0x9987, "PIN is not installed"},
    {0x9A00, "2 PIN try left"},
    {0x9A04, "PIN not succesfully verified, 2 PIN try left"},
    {0x9A71, "Wrong parameter value " D " Double agent AID"},
    {0x9A72, "Wrong parameter value " D " Double agent Type"},
    {0x9D05, "Incorrect certificate type"},
    {0x9D10, "Insufficient memory to load application"},
    {0x9D11, "Invalid AID"},
    {0x9D12, "Duplicate AID"},
    {0x9D13, "Application previously loaded"},
    {0x9D14, "Application history list full"},
    {0x9D15, "Application not open"},
    {0x9D19, "Invalid certificate"},
    {0x9D1A, "Invalid signature"},
    {0x9D1E, "Application signature does not exist"},
    {0x9D20, "Application not loaded"},
    {0x9D60, "MAC verification failed"},
    {0x9D63, "Crypto functions not available"},
    {0x9D64, "No application loaded"},
    {0x9E00, "PIN not installed"},
    {0x9E04, "PIN not succesfully verified, PIN not installed"},
    {0x9F00, "PIN blocked and Unblock Try Counter is 3"},
    {0x9F04, "PIN not succesfully verified, PIN blocked and Unblock Try Counter is 3"},
};
#undef D

// Guards the number of rows only. A repeated status word would still compile, and the first of the
// two would answer.
static_assert(sizeof(k_apdu) / sizeof(k_apdu[0]) == 90, "status word rows");

// Where in the exchange with the card an error arose. The state and its description are only
// logged; they change neither the result nor the message to the user.
struct rf_row {
    uint8_t     code;
    const char *state;
    const char *desc;
};

// Shared by the states from 0x21 to 0x26, which differ in name but not in description.
constexpr const char *k_rc = "Reader-card command response status";
constexpr rf_row      k_rf_states[] = {
    {0x00, "None", "RF State Code not available"},
    {0x01, "PPSE", "Error occurred during PPSE command"},
    {0x02, "SELECT", "Error occurred during SELECT command"},
    {0x03, "GPO", "Error occurred during GET PROCESSING OPTIONS command"},
    {0x04, "READ RECORD", "Error occurred during READ RECORD command"},
    {0x05, "GEN AC", "Error occurred during GEN AC command"},
    {0x06, "CCC", "Error occurred during CCC command"},
    {0x07, "IA", "Error occurred during IA command"},
    {0x08, "SDA", "Error occurred during SDA processing"},
    {0x09, "DDA", "Error occurred during DDA processing"},
    {0x0A, "CDA", "Error occurred during CDA processing"},
    {0x0B, "TAA", "Error occurred during TAA processing"},
    {0x0C, "UPDATE RECORD", "Error occurred during UPDATE RECORD command"},
    {0x0E, "NEGOTIATE", "Error occurred during a Smart Tap transaction"},
    {0x10, "GET DATA (Ticket)", "Error occurred during GET DATA command to retrieve the ticket"},
    {0x11, "GET DATA (Ticketing Prof)", "Error occurred during GET DATA command to retrieve the ticketing profile"},
    {0x12, "GET DATA (Balance)", "Error occurred during GET DATA command to retrieve the balance"},
    {0x13, "GET DATA (All)", "Error occurred during GET DATA command to retrieve all data"},
    {0x20, "PUT DATA (Ticket)", "Error occurred during PUT DATA command to retrieve the ticket"},
    {0x21, "CARD READ COMPLETE", k_rc},
    {0x22, "PROCESSING RESTRICTION", k_rc},
    {0x23, "OFFLINE DATA AUTHENTICATE", k_rc},
    {0x24, "CARDHOLDER VERIFICATION", k_rc},
    {0x25, "ONLINE PROCESSING", k_rc},
    {0x26, "COMPLETION", k_rc},
    {0x30, "OSE", "Error occurred during OSE command"},
    {0xFF, "Unknown", "Unknown"},
};

// The 0xFF row counts too and must stay last, since it ends the search for codes that have no row.
static_assert(sizeof(k_rf_states) / sizeof(k_rf_states[0]) == 27, "RF state rows");

// Returns a reference into the constant table, so it stays valid for the life of the program and
// the caller has nothing to free.
const emv_row &emv_lookup(uint16_t code)
{
    for (const auto &r : k_emv_codes) {
        // The catch-all test sits in the same condition as the match, so the first row to satisfy
        // either one answers. Code 0x0013, for example, matches no row and runs on to 0xFFFF,
        // which gives GENERIC and "Generic failure".
        if (r.code == code || r.code == 0xFFFF)
            return r;
    }
    return k_emv_codes[M_ARRAY_LEN(k_emv_codes) - 1];
}

// Works like emv_lookup, but its catch-all is 0x00, a value the reader can really send.
// check_dfee02 keeps that code away from here; otherwise it would be answered with "Unknown
// error".
const cless_row &cless_lookup(uint8_t code)
{
    for (const auto &r : k_cless_codes) {
        // A code such as 0x07 has no row, so it reaches the last one and becomes a contactless
        // failure.
        if (r.code == code || r.code == 0x00)
            return r;
    }
    return k_cless_codes[M_ARRAY_LEN(k_cless_codes) - 1];
}

// The catch-all is 0xFF, because 0x00 is a state of its own here. A gap in the table such as 0x0D
// is therefore reported as "Unknown" and not as "None".
const rf_row &rf_lookup(uint8_t code)
{
    for (const auto &r : k_rf_states) {
        if (r.code == code || r.code == 0xFF)
            return r;
    }
    return k_rf_states[M_ARRAY_LEN(k_rf_states) - 1];
}

// Turns the two status bytes into a text, or null when there is none to show. Null is a normal
// answer that the caller must handle. 0x6985 gives "Conditions of use not satisfied", while 0x9000
// gives null.
const char *apdu_text(uint8_t sw1, uint8_t sw2)
{
    // These pairs are answered before the table is searched. For SW1 0x92 the second byte decides:
    // 0x9203 stops here, whereas 0x9210 goes on to its row about insufficient memory.
    if (sw1 == 0x00 || sw1 == 0x61 || sw1 == 0x9F || ((sw1 == 0x90 || sw1 == 0x91) && sw2 == 0x00) ||
        (sw1 == 0x92 && sw2 < 0x0A))
        return nullptr;
    uint16_t sw = static_cast<uint16_t>((sw1 << 8) | sw2);
    for (const auto &r : k_apdu) {
        if (r.sw == sw)
            return r.text;
    }
    return nullptr;
}

// Judges contact and swiped transactions. The result code is mandatory here, so a missing
// dictionary or value, a wrong length and bad hex each fail as GENERIC. True means that the row's
// result is SUCCESS, which includes codes that only ask for a next step, such as going online or
// falling back to the stripe.
bool check_dfee25(QX_dev_t *dev, M_hash_dict_t *rdr, uint16_t *out)
{
    const char *v = rdr != nullptr ? M_hash_dict_get_direct(rdr, "DFEE25") : nullptr;
    if (M_str_isempty(v)) {
        neo_log_error(dev, GENERIC, "Transaction failed: Missing EMV result code");
        return false;
    }
    // Exactly four digits fill the two bytes of b, and anything else is refused before decoding.
    if (M_str_len(v) != 4) {
        neo_log_error(dev, GENERIC, "Transaction failed: Invalid EMV result code (%s)", v);
        return false;
    }
    unsigned char b[2];
    if (M_bincodec_decode(b, sizeof(b), v, 4, M_BINCODEC_HEX) != 2) {
        neo_log_error(dev, GENERIC, "Transaction failed: Error decoding EMV result code");
        return false;
    }
    // The low two bits of the first byte carry no result.
    uint16_t code = static_cast<uint16_t>(((b[0] & 0xFC) << 8) | b[1]);
    // Stored before the code is judged, so the caller gets it for declined and failed transactions
    // too.
    if (out != nullptr)
        *out = code;
    const emv_row &row = emv_lookup(code);
    // Fallback counts as success, so this entry in the result dictionary is what tells it apart
    // from an ordinary approval.
    if (code == 0x0007)
        M_hash_dict_insert(result_dict(dev), "emv_fallback", "chipmalfunction");
    QX_dev_log(dev, QX_LOG_DETAIL, "Received DFEE25 response code %04X: %s", code, row.log);
    // Sent for failures such as 0x007A, which reports status 10 and then fails with "Multiple
    // cards tapped".
    if (row.emv_status != 0)
        QX_emvstatus_update(dev, row.emv_status);
    if (row.result == SUCCESS)
        return true;
    // The table text goes in as an argument and not as the format, so a percent sign in a row
    // would be harmless.
    neo_log_error(dev, row.result, "%s", row.error);
    return false;
}

// Judges contactless transactions. Here the record exists only when there is an error to tell, so
// its absence is success, the reverse of check_dfee25. The four bytes are the error code, the
// card's SW1 and SW2, and the RF state. "20698503" is code 0x20 with status word 0x6985 in state
// GPO, and ends as CLESS with "Conditions of use not satisfied".
bool check_dfee02(QX_dev_t *dev, M_hash_dict_t *rdr)
{
    const char *v = rdr != nullptr ? M_hash_dict_get_direct(rdr, "DFEE02") : nullptr;
    // An empty DFEE02 counts as missing, so the other tag is tried then as well. When both are
    // filled, DFEE02 wins.
    if (M_str_isempty(v))
        v = rdr != nullptr ? M_hash_dict_get_direct(rdr, "FFEE1F") : nullptr;
    if (M_str_isempty(v))
        return true;
    unsigned char b[4];
    // The length test comes first, so decoding never has more than four bytes to put into b. A
    // record that is present but malformed is a failure, not the same as no record.
    if (M_str_len(v) != 8 || M_bincodec_decode(b, sizeof(b), v, 8, M_BINCODEC_HEX) != 4) {
        neo_log_error(dev, GENERIC, "Transaction failed: Invalid error code data, unknown error");
        return false;
    }
    uint8_t     code = b[0];
    const char *text = nullptr;
    // 0x00, 0x23 and 0x43 name no error of their own, yet the tap did not
    // succeed: they fail as a contactless failure, never with the result
    // held before.
    QX_result_t result = CLESS;
    // The lookup would answer all three with the 0x00 row and its "Unknown error". Left out, they
    // keep text at null, which later turns into "Tap failure", and dev->result is not touched in
    // this block.
    if (code != 0x00 && code != 0x23 && code != 0x43) {
        const cless_row &row = cless_lookup(code);
        text                 = row.text;
        result               = row.result;
        // Set at once, before the refund case below, which may replace it with SUCCESS.
        dev->result          = result;
        QX_dev_log(dev, QX_LOG_INFO, "DFEE02 error code %02X: %s", code, text);
        if (row.emv_status != 0)
            QX_emvstatus_update(dev, row.emv_status);
    }
    // Code 0x20 only points to the status word, so the row's own text is replaced, even by null
    // when the word has no text. The result stays the CLESS of the row.
    if (code == 0x20)
        text = apdu_text(b[1], b[2]);
    // Looked up for every error code, including the three that have no text of their own, so the
    // log shows how far the card exchange got.
    const rf_row &rf = rf_lookup(b[3]);
    QX_dev_log(dev, QX_LOG_INFO, "RF State Code: %02X", b[3]);
    QX_dev_log(dev, QX_LOG_INFO, "RF State: %s", rf.state);
    QX_dev_log(dev, QX_LOG_INFO, "RF State Desc: %s", rf.desc);
    neo_data_t *d = neo_data(dev);
    // A card's refusal during a refund is expected in this case and is let through. All conditions
    // must hold: code 0x42, driver data present, its mastercard flag set and a transaction type of
    // 2. With any of them unmet, 0x42 fails with the cancel result from its row.
    if (code == 0x42 && d != nullptr && d->mastercard && get_uint(dev, NEO_KEY_TRANTYPE) == 2) {
        QX_dev_log(dev, QX_LOG_INFO, "MasterCard refund AAC scenario detected");
        // Keeps the refusal on record, since the return value and dev->result no longer show it.
        d->refund_decline = 1;
        dev->result       = SUCCESS;
        return true;
    }
    // Reached with null by 0x00, 0x23 and 0x43, and by 0x20 when its status word has no text.
    if (text == nullptr)
        text = "Tap failure";
    QX_dev_log(dev, QX_LOG_INFO, "Device returned error code %02X (%s)", code, text);
    // Uses the local result, so the codes that skipped the lookup are reported as CLESS whatever
    // dev->result held before.
    neo_log_error(dev, result, "Transaction failed: %s", text);
    return false;
}

} // namespace

extern "C" {

// Picks the check by interface: 4 is judged by the contactless error record, each other value by
// the EMV result code. True means the transaction may go on. Callers must go by the return value
// and not by code alone.
bool neo_check_result(QX_dev_t *dev, uint32_t iface, M_hash_dict_t *rdr, uint16_t *code)
{
    // Cleared even when dev is null. It stays 0 for interface 4 and when DFEE25 is missing or
    // unreadable, and 0 is also the code for an offline approval, so a 0 proves nothing by itself.
    if (code != nullptr)
        *code = 0;
    if (dev == nullptr)
        return false;
    if (iface == 4)
        return check_dfee02(dev, rdr);
    // rdr may be null for both checks, with opposite outcomes: a failure here, success for the
    // contactless one.
    return check_dfee25(dev, rdr, code);
}

} // extern "C"
