// Names of the reader's commands and status codes, the status to device
// result mapping, the reader's display messages, and the model and protocol
// tables of the NEO driver.
#include "devices/drivers/neo/qx_neo_int.hpp"

namespace {

// Pairs a command number with its text. cmd holds either a command byte alone, such as 0x18, or
// the command byte followed by its sub-command byte, such as 0x1801, so both forms of one command
// need a row of their own. name points at a string literal, which lives as long as the program.
struct cmd_name {
    uint32_t    cmd;
    const char *name;
};

// Order carries no meaning here: the numbers are unique and neo_cmd_to_string scans from the top,
// so rows need not be sorted (0x810C stands before 0x8104). A number entered twice would leave its
// second row unreachable.
constexpr cmd_name k_cmds[] = {
    {0x01, "Set Hardware Config"},
    {0x02, "Activate Transaction"},
    {0x03, "Get Contactless Config"},
    {0x04, "Set Contactless Config"},
    {0x05, "Cancel Transaction"},
    {0x09, "Module Versioning"},
    {0x12, "Get Serial Number"},
    {0x1201, "Get Serial Number"},
    {0x18, "Ping"},
    {0x1801, "Ping"},
    {0x29, "Firmware Version"},
    {0x60, "Contact EMV"},
    {0x61, "Device Command (Host -> Reader)"},
    {0x62, "Keypad"},
    {0x63, "VP5300"},
    {0x81, "Key Info"},
    {0x91, "VP3300 Whitelist"},
    {0xD0, "Key Manager"},
    {0xF0, "Battery Level"},
    {0x0101, "Set Poll Mode"},
    {0x0102, "Control User Interface"},
    {0x0105, "Set/Get Source for RTC/LCD/Buzzer/LED"},
    {0x0240, "Start Transaction"},
    {0x0302, "Get Configuration"},
    {0x0304, "Get Configurable AID"},
    {0x0305, "Get All AIDs"},
    {0x0306, "Get Configurable Group"},
    {0x0307, "Get All Groups"},
    {0x0400, "Set Configuration"},
    {0x0402, "Set Configurable AID"},
    {0x0403, "Set Configurable Group"},
    {0x0404, "Delete Configurable AID"},
    {0x0405, "Delete Configurable Group"},
    {0x0409, "Set Configuration Defaults"},
    {0x040A, "Set Configuration Defaults and Keep Encryption Key"},
    {0x0501, "Cancel Transaction/Reset Transaction Status"},
    {0x0901, "Get Product Type"},
    {0x0902, "Get Processor Type"},
    {0x0903, "Get Main Firmware Version"},
    {0x0914, "Get Hardware Information"},
    {0x0920, "Get Module Version Information"},
    {0x2506, "Get Date/Time"},
    {0x2900, "Get Version Protocol 2"},
    {0x2907, "Get Contact EMV L2 Kernel Version Detail"},
    {0x2917, "Get UID of MCU"},
    {0x6001, "Contact Retrieve Application Data"},
    {0x6002, "Contact Remove Application Data"},
    {0x6003, "Contact Set Application Data"},
    {0x6004, "Contact Retrieve Terminal Data"},
    {0x6005, "Contact Remove Terminal Data"},
    {0x6006, "Contact Set Terminal Data"},
    {0x6009, "Contact Remove CA Public Key"},
    {0x600A, "Contact Set CA Public Key"},
    {0x6010, "Contact Start Transaction"},
    {0x6011, "Contact Authenticate Transaction"},
    {0x6012, "Contact Complete Transaction"},
    {0x6014, "Contact Get Reader Status"},
    {0x6016, "Contact Set ICS Identification"},
    {0x6017, "Contact Get EMV L2 Kernel Link Type"},
    {0x6018, "Contact Set EMV L2 Kernel Link Type"},
    {0x6101, "Contact LCD Display Control (Reader -> Host)"},
    {0x6102, "Contact Get PIN Control (Reader -> Host)"},
    {0x6103, "Contact Get MSR Data Control (Reader -> Host)"},
    {0x6200, "Cancel PIN or Key Entry"},
    {0x6201, "Display Message and Get Encrypted PIN"},
    {0x6202, "Get Function Key"},
    {0x6203, "Display Message and Get Numeric"},
    {0x6204, "Display Message and Get Amount"},
    {0x6301, "Initiate Pinpad Symmetric Key Loading (VP5300 only)"},
    {0x6302, "Pinpad Passthrough Mode (VP5300 only)"},
    {0x6303, "Set Session Key"},
    {0x6306, "Generate MAC"},
    {0x7705, "Reboot Device"},
    {0x8102, "Get Key Slots"},
    {0x810C, "Get Key Slots"},
    {0x8104, "Get Key Info"},
    {0x810A, "Get Key Serial Number (KSN)"},
    {0x810B, "Get Key Serial Number (KSN)"},
    {0x9111, "Clear MSR White List"},
    {0xD003, "Set CA Public Key"},
    {0xD023, "Set CA Public Key"},
    {0xD005, "Delete All CA Public Keys"},
    {0xD025, "Delete All CA Public Keys"},
    {0xF002, "Get Battery Level"},
};

// One status code with its text for people. The result a caller acts on comes from
// neo_stat_to_result, which holds its own list of codes, so a row added here does not change any
// result.
struct stat_row {
    uint8_t     code;
    // True hides the row from readers of other protocols. Status 0x16 has two rows: an AR3 reader
    // stops at the first, the busy text, while the others skip it and reach the SAM key text
    // below. Swapping the two would give AR3 readers the SAM text as well, since a row with false
    // matches on each protocol.
    bool        ar3_only;
    const char *text;
};

// Searched in order, first match wins; AR3-only rows count on AR3 readers
// only.
constexpr stat_row k_stats[] = {
    {0x00, false, "Success"},
    {0x01, false, "Incorrect header tag"},
    {0x02, false, "Unknown command"},
    {0x03, false, "Unknown sub-command"},
    {0x04, false, "CRC error in frame"},
    {0x05, false, "Incorrect parameter (invalid format)"},
    {0x06, false, "Parameter not supported"},
    {0x07, false, "Incorrect data format"},
    {0x08, false, "Timeout"},
    {0x0A, false, "Failed / NAK"},
    {0x0B, false, "Command not allowed"},
    {0x0C, false, "Sub-command not allowed"},
    {0x0D, false, "Command too large for device buffer"},
    {0x0E, false, "User interface event"},
    {0x0F, true, "Decryption Error"},
    {0x10, false, "(Bootloader) Need to clear firmware"},
    {0x11, false, "Communication type not supported (burst, etc)"},
    {0x12, false, "Secure interface is not functional or is in intermediate state"},
    {0x13, false, "Data field is not mod 8"},
    {0x14, false, "Pad 0x80 not found where expected"},
    {0x15, false, "Specified key type is invalid"},
    {0x16, true, "Busy \xE2\x80\x93 device, resource or system is busy"},
    {0x16, false, "Could not retreive key from the SAM (InitSecureComm)"},
    {0x17, false, "Hash code problem"},
    {0x18, false, "Could not store the key into the SAM (InstallKey)"},
    {0x19, false, "Frame is too large"},
    {0x1A, false, "Unit powered up in authentication state but POS must resend the InitSecureComm command"},
    {0x1B, false, "EEPROM may not be initialized because SecCommInterface does not make sense"},
    {0x1C, false, "Problem encodingg APDU"},
    {0x1D, false, "Tamper occurred"},
    {0x1E, false, "Card not removed"},
    {0x20, true, "Directory specified not found"},
    {0x21, false, "Length error in data returned from the SAM"},
    {0x22, true, "Transaction Declined"},
    {0x23, false, "Request online authorization"},
    {0x24, true, "OK \xE2\x80\x93 DesFire Raw Data being returned"},
    {0x25, true, "OK \xE2\x80\x93 ViVOComm Raw Data being returned"},
    {0x26, false, "Version Information Mismatch (ILM)"},
    {0x27, true, "File too big"},
    {0x28, true, "No space"},
    {0x29, false, "ILM languages not available for viewing (ILM)"},
    {0x2A, false, "Other language not supported (ILM)"},
    {0x2B, false, "Device is not ready state"},
    {0x2C, false, "Command Cancel Operation"},
    {0x2D, false, "Press Key Cancel Operation"},
    {0x2E, false, "Removal Detection is disabled"},
    {0x30, true, "Request Online Authorization"},
    {0x31, false, "Request online pin"},
    {0x32, true, "Request Signature"},
    {0x33, true, "Advice Required"},
    {0x34, true, "Reversal Required"},
    {0x35, true, "Advice and Reversal Required"},
    {0x36, true, "No Advice or Reversal Required (Declined)"},
    {0x37, true, "CVMApp RSA Key Sign Data Error Or Verify Signature Error"},
    {0x38, true, "CVMApp RSA Key Encrypt Data Error"},
    {0x39, true, "Reserved"},
    {0x3A, true, "Fallback from Contact (ICC) to Magstripe"},
    {0x3B, true, "Fallback from Contactless to Contact"},
    {0x3C, true, "Fallback from Contactless to Magstripe"},
    {0x3D, true, "Fallback from Contactless to Other Interface"},
    {0x41, false, "Unknown error from SAM"},
    {0x42, false, "Invalid data detected by SAM"},
    {0x43, false, "Incomplete data detected by SAM"},
    {0x45, false, "Invalid key hash algorithm"},
    {0x46, false, "Invalid key encryption algorithm"},
    {0x47, false, "Invalid modulus length"},
    {0x48, false, "Invalid exponent"},
    {0x49, false, "Key already exists"},
    {0x4A, false, "No space for new RID"},
    {0x4B, false, "Key not found"},
    {0x4C, false, "Crypto not responding"},
    {0x4D, false, "Crypto communications error"},
    {0x4E, false, "Key slots full for this RID (maximum number of keys for a RID has been installed)"},
    {0x4F, false, "All key slots are full (maximum number of keys have been installed)"},
    {0x50, true, "Key data is bad or corrupt"},
    {0x51, true, "Keys out of sync between contactless and contact interfaces"},
    {0x55, true, "Illegal duplicate data set"},
    {0x56, true, "Indication to fail the transaction to Pass Through Mode"},
    {0x57, true, "No payment transaction occurred. The response is loyalty only."},
    {0x58, true, "Contactless Data Exchange"},
    {0x59, true, "Request Authentication"},
    {0x60, false, "Data does not exist"},
    {0x61, false, "Out of storage space"},
    {0x62, false, "Write flash error"},
    {0x63, false, "OK and have next command"},
    {0x80, false, "Use another card"},
    {0x81, false, "Insert or swipe card"},
    {0x90, false, "Data encryption key does not exist"},
    {0x91, false, "Data encryption key KSN exhausted"},
    {0xA1, true, "No PAN data avaiable"},
    {0xA2, true, "Possible MSR track data issue"},
    {0xA3, false, "Card inserted on contactless transaction"},
    {0xA4, false, "Error code for card insertion before sending a transaction command"},
    {0xA5, false, "LCD control is rejected, due to LCD is not in working state"},
};

// A row added to or taken from k_stats needs a new number here, or the build stops. The check
// counts rows; it does not notice a repeated code or a changed order.
static_assert(sizeof(k_stats) / sizeof(k_stats[0]) == 94, "status table rows");

// Shortens the rows below. A row with NONE has a null last field, and a row with another result
// has a text there; the two go together throughout the table.
constexpr QX_result_t NONE = QX_RESULT_NONE;

// Keyed by the message code in the first column, with the reader's wording beside it. The codes
// run from 0x01 to 0x27 and from 0x40 to 0x85, each once, so the scan order does not decide a
// match. The last row has a null text and ends the scan; a row placed after it would not be found.
constexpr neo_update_row k_updates[] = {
    {0x01, "AMOUNT:", 69, 0, NONE, nullptr},
    {0x02, "AMOUNT OK?", 0, 0, NONE, nullptr},
    {0x03, "APPROVED", 0, 0, NONE, nullptr},
    {0x04, "CALL YOUR BANK", 0, 0, NONE, nullptr},
    {0x05, "CANCEL OR ENTER", 0, 0, NONE, nullptr},
    {0x06, "CARD ERROR", 47, 8, NONE, nullptr},
    {0x07, "DECLINED", 0, 0, NONE, nullptr},
    {0x08, "ENTER AMOUNT", 71, 0, NONE, nullptr},
    {0x09, "PLEASE ENTER PIN", 80, 1, NONE, nullptr},
    {0x0A, "INCORRECT PIN", 56, 0, QX_RESULT_BADPIN, "Incorrect PIN"},
    {0x0B, "INSERT/SWIPE CARD", 136, 15, NONE, nullptr},
    {0x0C, "CARD", 0, 0, NONE, nullptr},
    {0x0D, "INSERT CARD", 138, 17, NONE, nullptr},
    {0x0E, "USE CHIP READER", 135, 14, QX_RESULT_CHIPCARDSWIPED, "Chip card swiped"},
    {0x0F, "NOT ACCEPTED", 59, 8, NONE, nullptr},
    {0x10, "GET PIN OK", 0, 0, NONE, nullptr},
    {0x11, "PLEASE WAIT...", 50, 6, NONE, nullptr},
    {0x12, "PROCESSING ERROR", 0, 0, NONE, nullptr},
    {0x13, "USE MAGSTRIPE", 139, 18, NONE, nullptr},
    {0x14, "TRY AGAIN", 60, 9, NONE, nullptr},
    {0x15, "AUTHORIZING...", 128, 7, NONE, nullptr},
    {0x16, "TRANSACTION ERROR", 0, 0, NONE, nullptr},
    {0x17, "TERMINATED", 0, 0, NONE, nullptr},
    {0x18, "ADVICE", 0, 0, NONE, nullptr},
    {0x19, "TIMEOUT", 0, 0, NONE, nullptr},
    {0x1A, "PROCESSING...", 128, 7, NONE, nullptr},
    {0x1B, "PIN TRY LIMIT EX", 56, 0, QX_RESULT_BADPIN, "Too many incorrect PINs"},
    {0x1C, "ISSUER AUTH FAIL", 0, 0, NONE, nullptr},
    {0x1D, "CONTINUE PROCESS", 128, 7, NONE, nullptr},
    {0x1E, "GET PIN ERROR", 56, 0, QX_RESULT_BADPIN, "PIN error"},
    {0x1F, "GET PIN FAIL", 56, 0, QX_RESULT_BADPIN, "PIN failure"},
    {0x20, "NO KEY GET PIN", 79, 1, NONE, nullptr},
    {0x21, "CANCELED", 0, 0, NONE, nullptr},
    {0x22, "LAST PIN TRY", 82, 1, NONE, nullptr},
    {0x23, "WELCOME", 0, 0, NONE, nullptr},
    {0x24, "AMOUNT OTHER", 0, 0, NONE, nullptr},
    {0x25, "ENTER AMOUNT OTHER", 0, 0, NONE, nullptr},
    {0x26, "CAPK HASH VALUE FAIL", 58, 0, QX_RESULT_DEVICE_ERROR, "Certificate error"},
    {0x27, "REMOVE CARD", 123, 2, NONE, nullptr},
    {0x40, "TRY MSR AGAIN", 60, 9, NONE, nullptr},
    {0x41, "LAST MSR TRY", 60, 18, NONE, nullptr},
    {0x42, "TRY ICC AGAIN", 132, 11, QX_RESULT_FAILURE_ICC, "Bad insert"},
    {0x43, "PLEASE REMOVE CARD", 123, 2, NONE, nullptr},
    {0x44, "THANK YOU", 0, 0, NONE, nullptr},
    {0x45, "NOT AUTHORIZED", 0, 0, NONE, nullptr},
    {0x46, "TRANSACTION COMPLETED", 0, 0, NONE, nullptr},
    {0x47, "FAIL", 0, 0, NONE, nullptr},
    {0x48, "ERROR", 58, 0, QX_RESULT_DEVICE_ERROR, "Error"},
    {0x49, "STOP", 58, 0, QX_RESULT_DEVICE_ERROR, "Stop"},
    {0x4A, "SEE MOBILE PHONE", 119, 19, NONE, nullptr},
    {0x4B, "PLEASE SIGN RECEIPT", 0, 0, NONE, nullptr},
    {0x4C, "SIGNATURE REQUIRED", 0, 0, NONE, nullptr},
    {0x4D, "NOT CONNECTED", 0, 0, NONE, nullptr},
    {0x4E, "TOO MANY TAPS", 131, 10, QX_RESULT_FAILURE_CLESS_2PCARD, "Tap one card"},
    {0x4F, "FORM ERROR", 58, 0, QX_RESULT_DEVICE_ERROR, "Device error (bad forms)"},
    {0x50, "OFFLINE AMOUNT", 0, 0, NONE, nullptr},
    {0x51, "BALANCE:", 0, 0, NONE, nullptr},
    {0x52, "REFUND", 0, 0, NONE, nullptr},
    {0x53, "SWIPE CARD", 139, 18, NONE, nullptr},
    {0x54, "PRESENT CARD", 134, 13, NONE, nullptr},
    {0x55, "PLEASE TAP OR SWIPE CARD", 137, 16, NONE, nullptr},
    {0x56, "INSERT/PRESENT CARD", 135, 14, NONE, nullptr},
    {0x57, "INSERT/PRESENT/SWIPE CARD", 134, 13, NONE, nullptr},
    {0x58, "USE CHIP & PIN", 138, 17, NONE, nullptr},
    {0x59, "TRY OTHER INTERFACE", 129, 8, NONE, nullptr},
    {0x5A, "USE OTHER CARD", 5, 8, NONE, nullptr},
    {0x5B, "PLEASE USE OTHER VISA CARD", 0, 0, NONE, nullptr},
    {0x5C, "USE ALTERNATIVE PAYMENT METHOD", 0, 0, NONE, nullptr},
    {0x5D, "NO CARD", 47, 9, NONE, nullptr},
    {0x5E, "PRESENT ONE CARD ONLY", 8, 10, QX_RESULT_FAILURE_CLESS_2PCARD, "Tap one card"},
    {0x5F, "INTERNATIONAL CARD ONLY", 5, 8, NONE, nullptr},
    {0x60, "SWIPE CARD AGAIN", 133, 18, NONE, nullptr},
    {0x61, "LAST SWIPE CARD", 6, 18, NONE, nullptr},
    {0x62, "INSERT CARD AGAIN", 132, 17, NONE, nullptr},
    {0x63, "CARD BLOCKED", 0, 0, NONE, nullptr},
    {0x64, "CORRECT PIN", 0, 0, NONE, nullptr},
    {0x65, "ENTER PIN AGAIN", 81, 1, NONE, nullptr},
    {0x66, "UNABLE TO ENTER PIN", 58, 0, QX_RESULT_DEVICE_ERROR, "Unable to enter PIN"},
    {0x67, "SELECT NEXT CANDIDATE", 0, 0, NONE, nullptr},
    {0x68, "CARD READ OK REMOVE CARD", 123, 2, NONE, nullptr},
    {0x69, "AVAILABLE:", 0, 0, NONE, nullptr},
    {0x6A, "PLEASE WAIT", 50, 6, NONE, nullptr},
    {0x6B, "INITIALIZING PLEASE WAIT...", 50, 6, NONE, nullptr},
    {0x6C, "APPROVED, BAL:", 0, 0, NONE, nullptr},
    {0x6D, "DECLINED, BAL:", 0, 0, NONE, nullptr},
    {0x6E, "PIN REQUIRED", 80, 1, NONE, nullptr},
    {0x6F, "PAYMENT TYPE NOT ACCEPTED", 5, 8, NONE, nullptr},
    {0x70, "ONLINE APPROVED", 0, 0, NONE, nullptr},
    {0x71, "ONLINE DECLINED", 0, 0, NONE, nullptr},
    {0x72, "ONLINE FAIL OFFLINE DECLINED", 0, 0, NONE, nullptr},
    {0x73, "BLACKLIST", 5, 8, NONE, nullptr},
    {0x74, "CARD EXPIRED", 5, 8, NONE, nullptr},
    {0x75, "ONLINE APPROVED BAL:", 0, 0, NONE, nullptr},
    {0x76, "ONLINE DECLINED BAL:", 0, 0, NONE, nullptr},
    {0x77, "ODA PERFORMED SDA SUCCESS", 0, 0, NONE, nullptr},
    {0x78, "ODA PERFORMED FDDA SUCCESS", 0, 0, NONE, nullptr},
    {0x79, "ODA PERFORMED SDA FAIL", 0, 0, NONE, nullptr},
    {0x7A, "ODA PERFORMED FDDA FAIL", 0, 0, NONE, nullptr},
    {0x7B, "ODA FAIL", 0, 0, NONE, nullptr},
    {0x7C, "SEE PINPAD", 0, 0, NONE, nullptr},
    {0x7D, "OFFLINE APPROVED", 0, 0, NONE, nullptr},
    {0x7E, "OFFLINE DECLINED", 0, 0, NONE, nullptr},
    {0x7F, "OFFLINE APPROVED BAL:", 0, 0, NONE, nullptr},
    {0x80, "OFFLINE DECLINED BAL:", 0, 0, NONE, nullptr},
    {0x81, "PRESENT CARD AGAIN", 130, 13, NONE, nullptr},
    {0x82, "INSERT, SWIPE OR USE ANOTHER CARD", 131, 13, NONE, nullptr},
    {0x83, "APPROVED, PLEASE SIGN", 0, 0, NONE, nullptr},
    {0x84, "DO NOT REMOVE CARD", 50, 6, NONE, nullptr},
    {0x85, "TRANS_MSG_NEW_TBL_LIMIT", 0, 0, NONE, nullptr},
    {0x00, nullptr, 0, 0, NONE, nullptr},
};

// 0x01 to 0x27 makes 39 messages and 0x40 to 0x85 makes 70, which with the end row gives 110.
// Change the number together with the rows.
static_assert(sizeof(k_updates) / sizeof(k_updates[0]) == 110, "display message rows and the end row");

// Holds no model number, because the row's place in k_models is the number.
struct model_row {
    const char *name;
    int         protocol;
};

// Indexed directly by model number, so the rows must not be sorted and none may be put in the
// middle: model 1 is VP5300 on NEO2, model 4 is Kiosk IV on NEO1 and model 11 is VP8800 on AR3.
// Row 0 stands for an unknown model and keeps the others at their numbers.
constexpr model_row k_models[] = {
    {"Unknown", NEO_PROTOCOL_UNKNOWN}, {"VP5300", NEO_PROTOCOL_NEO2},   {"VP6300", NEO_PROTOCOL_NEO2},
    {"VP6800", NEO_PROTOCOL_NEO2},     {"Kiosk IV", NEO_PROTOCOL_NEO1}, {"VP3300", NEO_PROTOCOL_NEO1},
    {"VP3300BT", NEO_PROTOCOL_NEO1},   {"VP3300OEM", NEO_PROTOCOL_NEO1}, {"VP3350BT", NEO_PROTOCOL_NEO2},
    {"VP3600", NEO_PROTOCOL_NEO2},     {"VP8300", NEO_PROTOCOL_NEO1},   {"VP8800", NEO_PROTOCOL_AR3},
};

// Indexed by protocol number in the same way, so the order has to follow the NEO_PROTOCOL values.
// No row of k_models uses NGA, the last entry.
constexpr const char *k_protocols[] = {"Unknown", "NEO1", "NEO2", "AR3", "NGA"};

} // namespace

extern "C" {

// Gives the text of a command number by a plain scan of k_cmds. The result is a literal that the
// caller must not free, and it is never null, so it can go straight into a format string.
const char *neo_cmd_to_string(uint32_t command)
{
    for (const auto &c : k_cmds) {
        // The whole number has to match; a command with a sub-command does not fall back to the
        // row of its command byte. 0x0240 gives Start Transaction although 0x02 alone is Activate
        // Transaction, and 0x0299 gives the unknown text.
        if (c.cmd == command)
            return c.name;
    }
    return "<unknown>";
}

// Turns a status byte into text for the protocol the device speaks, because some codes have a
// different text, or none, outside AR3. The result is a literal, never null and not to be freed.
// command makes a difference just for 0x61.
const char *neo_stat_to_string(QX_dev_t *dev, uint8_t command, uint8_t status)
{
    // For 0x61 the status byte is not looked up at all. neo_stat_to_result makes the same
    // exception, so the two must change together. The test stands before the use of dev, so this
    // answer does not depend on the driver data.
    if (command == 0x61)
        return "Reader -> Host display control";
    // Without driver data the protocol is not known and the right row cannot be picked, so even
    // status 0x00 gives Unknown here.
    neo_data_t *d = neo_data(dev);
    if (d == nullptr)
        return "Unknown";
    // Protocols other than AR3, including one not known yet, are treated alike and see just the
    // common rows.
    bool ar3 = d->protocol == NEO_PROTOCOL_AR3;
    for (const auto &s : k_stats) {
        // Status 0x0F shows the effect: an AR3 reader gets Decryption Error, while on NEO2 the row
        // is passed over, no other row has that code, and the loop runs out into the text for
        // unrecognized codes.
        if (s.code == status && (!s.ar3_only || ar3))
            return s.text;
    }
    return "Unrecognized error code";
}

// Reduces a status to the result that the driver reports. It takes no device, so a code has one
// result whatever the protocol: 0x16 is a device error both for a busy AR3 reader and for a SAM
// key that could not be fetched on the others.
QX_result_t neo_stat_to_result(uint8_t command, uint8_t status)
{
    // Returned before the switch, so a 0x61 message counts as a success whatever its status byte
    // holds.
    if (command == 0x61)
        return QX_RESULT_SUCCESS;
    // Status 0x20 has no case in the switch and would end as a general failure; for command 0xD0
    // it is a device error instead, so this test has to come first. command is the command byte
    // without a sub-command, so the key manager commands 0xD003 and 0xD025 are both covered.
    if (command == 0xD0 && status == 0x20)
        return QX_RESULT_DEVICE_ERROR;
    switch (status) {
        // Success here means that the exchange may go on, not that it is finished: 0x23 and 0x31
        // ask for online authorization or an online PIN, and 0x63 says that there is a next
        // command. A caller that must tell these from 0x00 has to look at the status as well.
        case 0x00:
        case 0x23:
        case 0x31:
        case 0x63:
            return QX_RESULT_SUCCESS;
        case 0x08:
            return QX_RESULT_TIMEOUT;
        // Trouble on the reader's side rather than with the card: failed or oversized commands, an
        // unsupported communication type, the secure interface and its keys, and a data encryption
        // key that does not exist (0x90) or is exhausted (0x91).
        case 0x0A:
        case 0x0D:
        case 0x11:
        case 0x12:
        case 0x16:
        case 0x17:
        case 0x18:
        case 0x19:
        case 0x1A:
        case 0x1B:
        case 0x90:
        case 0x91:
            return QX_RESULT_DEVICE_ERROR;
        // 0x80 and 0x81 both ask the cardholder for something else, but not for the same thing.
        // 0x80 wants another card, so this one counts as unsupported; 0x81 wants a card inserted
        // or swiped, so it is the contactless read that counts as failed.
        case 0x80:
            return QX_RESULT_UNSUPPORTEDCARD;
        case 0x81:
            return QX_RESULT_FAILURE_CLESS;
        // Takes codes that k_stats does name, such as 0x04 (CRC error) or 0x0B (command not
        // allowed), as well as unlisted ones. A new status needs a case above just when callers
        // must tell it from a general failure.
        default:
            return QX_RESULT_GENERICFAIL;
    }
}

// Names a model by its number, with a literal that is never null. Zero, negative and too large
// numbers give the same text as row 0.
const char *neo_model_to_string(int model)
{
    // The sign is tested before the cast, which would turn a negative number into a huge one.
    // Model 11 is the last row; 12 equals the array length and is refused.
    if (model <= 0 || static_cast<size_t>(model) >= M_ARRAY_LEN(k_models))
        return "Unknown";
    return k_models[model].name;
}

// Reads the protocol from the row that neo_model_to_string takes the name from, with the same
// limits, so a model outside the table is unknown in both. The value can be passed on to
// neo_protocol_to_string.
int neo_model_to_protocol(int model)
{
    if (model <= 0 || static_cast<size_t>(model) >= M_ARRAY_LEN(k_models))
        return NEO_PROTOCOL_UNKNOWN;
    return k_models[model].protocol;
}

const char *neo_protocol_to_string(int protocol)
{
    // The table has five entries, so 1 to 4 are read from it and 5 is refused. Zero is answered
    // here without reading entry 0, which has the same text.
    if (protocol <= 0 || static_cast<size_t>(protocol) >= M_ARRAY_LEN(k_protocols))
        return "Unknown";
    return k_protocols[protocol];
}

} // extern "C"

// Finds the row of a display message code. The pointer leads into k_updates, so it stays valid for
// the life of the program and must not be freed. An unlisted code gives null, which the caller has
// to test for.
const neo_update_row *neo_update_lookup(uint8_t code)
{
    for (const auto &r : k_updates) {
        // Must come before the code comparison: the end row has code 0x00, so a lookup of 0x00
        // would otherwise return a row with no text.
        if (r.text == nullptr)
            break;
        if (r.code == code)
            return &r;
    }
    // Reached for code 0x00, for the gap from 0x28 to 0x3F and for codes above 0x85.
    return nullptr;
}
