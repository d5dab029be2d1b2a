// The EMV tag dictionary: formats, length bounds (bytes, 0 = no bound) and
// names of the data elements the library knows.
#include <zorvane/tlv.h>

#include "tlv/m_tlv_int.hpp"

namespace {

// Short names for the format column of the table below. The unnamed namespace keeps them local to
// this source file, so names this short cannot clash with others at link time.
constexpr uint32_t B  = M_TLV_TAG_TYPE_B;
constexpr uint32_t N  = M_TLV_TAG_TYPE_N;
constexpr uint32_t CN = M_TLV_TAG_TYPE_CN;
constexpr uint32_t AM = M_TLV_TAG_TYPE_AMOUNT;
constexpr uint32_t BA = M_TLV_TAG_TYPE_BINAMOUNT;
constexpr uint32_t AN = M_TLV_TAG_TYPE_AN;

// Ended by a row with tag number 0.
constexpr M_tlv_tag_info tlv_tags[] = {
    {0x9F01, N, 6, 11, "Acquirer Identifier"},
    {0x9F40, B, 5, 5, "Additional Terminal Capabilities"},
    {0x81, BA, 4, 4, "Amount, Authorised (Binary)"},
    {0x9F02, AM, 6, 6, "Amount, Authorised (Numeric)"},
    {0x9F04, BA, 4, 4, "Amount, Other (Binary)"},
    {0x9F03, AM, 6, 6, "Amount, Other (Numeric)"},
    {0x9F3A, B, 4, 4, "Amount, Reference Currency"},
    {0x9F26, B, 8, 8, "Application Cryptogram"},
    {0x9F42, N, 2, 2, "Application Currency Code"},
    {0x9F44, N, 1, 1, "Application Currency Exponent"},
    {0x9F05, B, 1, 32, "Application Discretionary Data"},
    {0x5F25, N, 3, 3, "Application Effective Date"},
    {0x5F24, N, 3, 3, "Application Expiration Date"},
    {0x94, B, 0, 252, "Application File Locator (AFL)"},
    {0x4F, B, 5, 16, "Application Identifier (AID) - card"},
    {0x9F06, B, 5, 16, "Application Identifier (AID) - terminal"},
    {0x82, B, 2, 2, "Application Interchange Profile"},
    {0x50, AN, 1, 16, "Application Label"},
    {0x9F12, AN, 1, 16, "Application Preferred Name"},
    {0x5A, CN, 0, 10, "Application Primary Account Number (PAN)"},
    {0x5F34, N, 1, 1, "Application Primary Account Number (PAN) Sequence Number"},
    {0x87, B, 1, 1, "Application Priority Indicator"},
    {0x9F3B, N, 2, 8, "Application Reference Currency"},
    {0x9F43, N, 1, 4, "Application Reference Currency Exponent"},
    {0x61, B, 0, 252, "Application Template"},
    {0x9F36, B, 2, 2, "Application Transaction Counter (ATC)"},
    {0x9F07, B, 2, 2, "Application Usage Control"},
    {0x9F08, B, 2, 2, "Application Version Number"},
    {0x9F09, B, 2, 2, "Application Version Number"},
    {0x89, B, 6, 6, "Authorisation Code"},
    {0x8A, AN, 1, 2, "Authorisation Response Code"},
    {0x5F54, B, 8, 11, "Bank Identifier Code (BIC)"},
    {0x8C, B, 0, 252, "Card Risk Management Data Object List 1 (CDOL1)"},
    {0x8D, B, 0, 252, "Card Risk Management Data Object List 2 (CDOL2)"},
    {0x5F20, AN, 2, 26, "Cardholder Name"},
    {0x9F0B, AN, 27, 45, "Cardholder Name Extended"},
    {0x8E, B, 0, 252, "Cardholder Verification Method (CVM) List"},
    {0x9F34, B, 3, 3, "Cardholder Verification Method (CVM) Results"},
    {0x8F, B, 1, 1, "Certification Authority Public Key Index"},
    {0x9F22, B, 1, 4, "Certification Authority Public Key Index"},
    {0x83, B, 0, 0, "Command Template"},
    {0x9F27, B, 1, 1, "Cryptogram Information Data"},
    {0x9F45, B, 2, 2, "Data Authentication Code"},
    {0x84, B, 5, 16, "Dedicated File (DF) Name"},
    {0x9D, B, 5, 16, "Directory Definition File (DDF) Name"},
    {0x73, B, 0, 252, "Directory Discretionary Template"},
    {0x9F49, B, 0, 252, "Dynamic Data Authentication Data Object List (DDOL)"},
    {0x70, B, 0, 0, "READ RECORD Response Message Template"},
    {0xBF0C, B, 0, 222, "File Control Information (FCI) Issuer Discretionary Data"},
    {0xA5, B, 0, 0, "File Control Information (FCI) Proprietary Template"},
    {0x6F, B, 0, 252, "File Control Information (FCI) Template"},
    {0x9F4C, B, 2, 8, "ICC Dynamic Number"},
    {0x9F2D, B, 0, 0, "ICC PIN Encipherment Public Key Certificate"},
    {0x9F2E, B, 1, 3, "ICC PIN Encipherment Public Key Exponent"},
    {0x9F2F, B, 0, 0, "ICC PIN Encipherment Public Key Remainder"},
    {0x9F46, B, 0, 0, "ICC Public Key Certificate"},
    {0x9F47, B, 1, 3, "ICC Public Key Exponent"},
    {0x9F48, B, 0, 0, "ICC Public Key Remainder"},
    {0x9F1E, AN, 8, 8, "Interface Device (IFD) Serial Number"},
    {0x5F53, B, 0, 34, "International Bank Account Number (IBAN)"},
    {0x9F0D, B, 5, 5, "Issuer Action Code - Default"},
    {0x9F0E, B, 5, 5, "Issuer Action Code - Denial"},
    {0x9F0F, B, 5, 5, "Issuer Action Code - Online"},
    {0x9F10, B, 0, 32, "Issuer Application Data"},
    {0x91, B, 8, 16, "Issuer Authentication Data"},
    {0x9F11, N, 1, 1, "Issuer Code Table Index"},
    {0x5F28, N, 2, 2, "Issuer Country Code"},
    {0x5F55, AN, 2, 2, "Issuer Country Code (alpha2 format)"},
    {0x5F56, AN, 3, 3, "Issuer Country Code (alpha3 format)"},
    {0x42, N, 3, 3, "Issuer Identification Number (IIN)"},
    {0x90, B, 0, 0, "Issuer Public Key Certificate"},
    {0x9F32, B, 1, 3, "Issuer Public Key Exponent"},
    {0x92, B, 0, 0, "Issuer Public Key Remainder"},
    {0x86, B, 0, 261, "Issuer Script Command"},
    {0x9F18, B, 4, 4, "Issuer Script Identifier"},
    {0x9F5B, B, 0, 256, "Issuer Script Results"},
    {0x71, B, 0, 0, "Issuer Script Template 1"},
    {0x72, B, 0, 0, "Issuer Script Template 2"},
    {0x5F50, AN, 0, 0, "Issuer URL"},
    {0x5F2D, AN, 2, 8, "Language Preference"},
    {0x9F13, B, 2, 2, "Last Online Application Transaction Counter (ATC) Register"},
    {0x9F4D, B, 2, 2, "Log Entry"},
    {0x9F4F, B, 0, 0, "Log Format"},
    {0x9F14, B, 1, 1, "Lower Consecutive Offline Limit"},
    {0x9F15, N, 2, 2, "Merchant Category Code"},
    {0x9F16, AN, 15, 15, "Merchant Identifier"},
    {0x9F4E, AN, 0, 0, "Merchant Name and Location"},
    {0x9F17, B, 1, 1, "Personal Identification Number (PIN) Try Counter"},
    {0x9F39, N, 1, 1, "Point-of-Service (POS) Entry Mode"},
    {0x9F38, B, 0, 0, "Processing Options Data Object List (PDOL)"},
    {0x80, B, 0, 0, "Response Message Template Format 1"},
    {0x77, B, 0, 0, "Response Message Template Format 2"},
    {0x5F30, N, 2, 2, "Service Code"},
    {0x88, B, 1, 1, "Short File Identifier (SFI)"},
    {0x9F4B, B, 0, 0, "Signed Dynamic Application Data"},
    {0x93, B, 0, 0, "Signed Static Application Data"},
    {0x9F4A, B, 0, 0, "Static Data Authentication Tag List"},
    {0x9F33, B, 3, 3, "Terminal Capabilities"},
    {0x9F1A, N, 2, 2, "Terminal Country Code"},
    {0x9F1B, B, 4, 4, "Terminal Floor Limit"},
    {0x9F1C, AN, 8, 8, "Terminal Identification"},
    {0x9F1D, B, 1, 8, "Terminal Risk Management Data"},
    {0x9F35, N, 1, 1, "Terminal Type"},
    {0x95, B, 5, 5, "Terminal Verification Results"},
    {0x9F1F, AN, 0, 0, "Track 1 Discretionary Data"},
    {0x9F20, N, 0, 0, "Track 2 Discretionary Data"},
    {0x57, CN, 0, 19, "Track 2 Equivalent Data"},
    {0x9F6B, CN, 0, 19, "Track 2 Equivalent Data (MC MSD)"},
    {0x9F53, B, 1, 8,
     "Transaction Category Code (MC) / Terminal Interchange Profile (JCB) / Card Verification Results (DISC)"},
    {0x98, B, 20, 20, "Transaction Certificate (TC) Hash Value"},
    {0x97, B, 0, 252, "Transaction Certificate Data Object List (TDOL)"},
    {0x5F2A, N, 2, 2, "Transaction Currency Code"},
    {0x5F36, N, 1, 1, "Transaction Currency Exponent"},
    {0x9A, N, 3, 3, "Transaction Date"},
    {0x99, B, 0, 0, "Transaction Personal Identification Number (PIN) Data"},
    {0x9F3C, N, 2, 2, "Transaction Reference Currency Code"},
    {0x9F3D, N, 1, 1, "Transaction Reference Currency Exponent"},
    {0x9F41, N, 2, 4, "Transaction Sequence Counter"},
    {0x9B, B, 2, 2, "Transaction Status Information"},
    {0x9F21, N, 3, 3, "Transaction Time"},
    {0x9C, N, 1, 1, "Transaction Type"},
    {0x9F37, B, 4, 4, "Unpredictable Number"},
    {0x9F23, B, 1, 1, "Upper Consecutive Offline Limit"},
    {0x9F66, B, 2, 4, "Terminal Transaction Qualifiers (TTQ)"},
    {0x9F6C, B, 2, 2, "Card Transaction Qualifiers (Visa)"},
    {0x9F6E, B, 4, 32, "Form Factor Indicator"},
    {0x9F7C, B, 4, 32, "Form Factor Indicator (Visa)"},
    {0xFF10, B, 4, 32, "Form Factor Indicator (Amex)"},
    {0x9F70, B, 1, 32, "Form Factor Indicator (Amex/Interac)"},
    {0x9F5D, N, 3, 12, "Terminal Contactless Receipt Required Limit (Interac)"},
    {0, B, 0, 0, nullptr},
};

// Leaves out the closing row with tag number 0. The sort, the direct tables and the row accessors
// all stop at this count, so tag 0 is never indexed or found.
constexpr size_t NUM_TAGS = sizeof(tlv_tags) / sizeof(tlv_tags[0]) - 1;

// Row numbers in ascending tag order, worked out at compile time: a look-up
// is a binary search instead of a scan of every row.
struct sorted_rows {
    // Holds row numbers rather than copies of rows, so the dictionary itself can stay in its
    // readable order and pointers handed out always point into the one table.
    uint16_t idx[NUM_TAGS];
    constexpr sorted_rows() : idx()
    {
        for (size_t i = 0; i < NUM_TAGS; i++)
            idx[i] = static_cast<uint16_t>(i);
        // Insertion sort: the entries before i are already in tag order, and row v is moved down
        // to its place among them. The first three rows are 9F01, 9F40 and 81; at i = 2 both
        // larger tags shift up one place and the order becomes 2, 0, 1. The quadratic cost falls
        // on the compiler, not on a look-up.
        for (size_t i = 1; i < NUM_TAGS; i++) {
            const uint16_t v = idx[i];
            size_t         j = i;
            // The test on j must come first, since idx[j - 1] would be out of range at 0. The
            // strict comparison keeps rows with equal tags in table order.
            while (j > 0 && tlv_tags[idx[j - 1]].tag > tlv_tags[v].tag) {
                idx[j] = idx[j - 1];
                j--;
            }
            idx[j] = v;
        }
    }
};

// Being constexpr, this is a finished constant before any code runs, so a look-up made from a
// static constructor elsewhere already works. It must stay below the table it reads.
constexpr sorted_rows k_sorted;

// Direct row numbers (plus one; 0 = none) of the one-byte tags and of the
// two-byte tags 5Fxx and 9Fxx, which make up nearly all chip data.
struct direct_rows {
    uint8_t one[256];
    uint8_t x5f[256];
    uint8_t x9f[256];
    // The empty initialisers set every slot to 0, which is what marks a tag as unknown; the loop
    // then fills in only the slots of listed tags.
    constexpr direct_rows() : one(), x5f(), x9f()
    {
        for (size_t i = 0; i < NUM_TAGS; i++) {
            const uint32_t t = tlv_tags[i].tag;
            // Stored one higher than the row index, so that row 0 can be told from an empty slot.
            // Row 0 is 9F01, so x9f[0x01] holds 1; row 2 is 81, so one[0x81] holds 3.
            const uint8_t  r = static_cast<uint8_t>(i + 1);
            // Rows that match none of the three cases, such as BF0C and FF10, get no slot here and
            // are found through k_sorted. If a tag were listed twice, the later row would take the
            // slot, whereas the binary search would return the earlier one, so tags should stay
            // unique.
            if (t <= 0xFF)
                one[t] = r;
            else if ((t >> 8) == 0x5F)
                x5f[t & 0xFF] = r;
            else if ((t >> 8) == 0x9F)
                x9f[t & 0xFF] = r;
        }
    }
};

constexpr direct_rows k_direct;
// The largest stored number is NUM_TAGS itself. It has to stay below 255 because the look-up uses
// 0xFF to mean "not covered by these tables", and a count of 256 would wrap to 0 and read as
// unknown.
static_assert(NUM_TAGS < 255, "row numbers fit a byte");

} // namespace

namespace zorvane::tlv {

size_t tag_count() { return NUM_TAGS; }

// Rows come in dictionary order, not tag order. An index at or past the count gives null, so the
// closing row is never handed out. The pointer refers to static data and must not be freed.
const M_tlv_tag_info *tag_row(size_t i) { return i < NUM_TAGS ? &tlv_tags[i] : nullptr; }

} // namespace zorvane::tlv

// Tries the direct tables first and falls back to a binary search for the tags they do not cover.
// These case tests must match those in the direct_rows constructor: a range indexed there but not
// here merely takes the slower path, but one tested here and not filled there would make its tags
// unknown.
extern "C" const M_tlv_tag_info *M_tlv_tag_lookup(uint32_t tag)
{
    uint8_t r = 0;
    if (tag <= 0xFF)
        r = k_direct.one[tag];
    else if ((tag >> 8) == 0x5F)
        r = k_direct.x5f[tag & 0xFF];
    else if ((tag >> 8) == 0x9F)
        r = k_direct.x9f[tag & 0xFF];
    else
        r = 0xFF; // search below
    // For a covered range the slot is final, so an empty one means unknown without a search. Tag
    // 9F02 is row 3: its slot holds 4 and the result is tlv_tags[3].
    if (r != 0xFF)
        return r != 0 ? &tlv_tags[r - 1] : nullptr;
    size_t lo = 0;
    size_t hi = NUM_TAGS;
    // Narrows to the first sorted position whose tag is not below the one asked for. Everything
    // before lo is smaller and everything from hi on is equal or larger; lo can end at NUM_TAGS
    // when every tag is smaller.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (tlv_tags[k_sorted.idx[mid]].tag < tag)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The bound is tested before the row is read, as for tag FFFF, which lies past the largest
    // entry, FF10. The equality test is needed too: DF01 stops at the FF10 row, which is only the
    // next larger tag, and so gives null.
    if (lo < NUM_TAGS && tlv_tags[k_sorted.idx[lo]].tag == tag)
        return &tlv_tags[k_sorted.idx[lo]];
    return nullptr;
}
