// Receipt vocabulary: one row per message with its English, French, Spanish,
// German and Italian texts, loaded into one map per language.
#include <quarnix/base/m_hash_typed.h>
#include <quarnix/base/m_mem.h>
#include <quarnix/base/m_str.h>
#include <zorvane/receipt.h>

namespace {

// One message in its five languages. The rows are not searched directly: M_rcpt_init spreads them
// over five maps, one per language, and M_rcpt_msg_to_string looks the id up in the map of the
// wanted language. The layouts name messages by plain number, such as 69 for the total, so an id
// has to keep its meaning once it is in use.
struct vocab_row {
    uint32_t    id;
    // The position in this array is also the language number used below, from 0 for English to 4
    // for Italian. The codes in M_rcpt_lang_from_str and the maps in g_maps follow the same order,
    // so moving or adding a column means changing them together, along with the loop limits of 5
    // and the range check in M_rcpt_msg_to_string.
    const char *text[5]; // en, fr, es, de, it
};

// Texts are ASCII (accents dropped, as printers expect), except the Spanish
// text of row 5.
const vocab_row k_vocab[] = {
    {1, {"Unknown", "Inconnu", "Desconocido", "Unbekannt", "Sconosciuto"}},
    {2, {"Transaction Record", "Releve De Transaction", "Registro de la transaccion", "Transaktionen Aufzeichnung",
         "Record di transazione"}},
    {3, {"Online Receipt", "Recu en ligne", "Recibo en linea", "Online-Rechnung", "Scontrino online"}},
    {4, {"Type", "Type", "Tipo", "Typ", "Tipo"}},
    {5, {"Transaction type", "Type de transaction", "Tipo de transacci\xC3\xB3n", "Art der Transaktion",
         "Tipo di transazione"}},
    {6, {"Flash Default", "Flash par defaut", "Flash predeterminado", "Flash-Standard", "Flash predefinito"}},
    {7, {"Checking", "Cheques", "Corriente", "Girokonto", "Conto corrente"}},
    {8, {"Chequing", "Cheques", "Cheques", "Scheckkonto", "Conto assegni"}},
    {9, {"Savings", "Epargne", "Ahorros", "Sparkonto", "Risparmio"}},
    {10, {"Issuer Standin", "Autorisation suppleante", "Autorizacion suplente del emisor",
          "Stellvertretende Autorisierung", "Autorizzazione sostitutiva"}},
    {11, {"Issuer", "Emetteur", "Emisor", "Kartenaussteller", "Emittente"}},
    {12, {"Card", "Carte", "Tarjeta", "Karte", "Carta"}},
    {13, {"Card Removed", "Carte retiree", "Tarjeta retirada", "Karte entfernt", "Carta rimossa"}},
    {14, {"Declined By Card", "Refusee par la carte", "Rechazado por la tarjeta", "Von Karte abgelehnt",
          "Rifiutato dalla carta"}},
    {15, {"Chip Card Swiped", "Carte a puce glissee", "Tarjeta con chip deslizada", "Chipkarte durchgezogen",
          "Carta chip strisciata"}},
    {16, {"Chip Malfunction", "Defaillance de la puce", "Fallo del chip", "Chip-Fehlfunktion",
          "Malfunzionamento del chip"}},
    {17, {"Verified By Pin", " Verifiee par NIP", "Verificado por pin", "Bestatigt von Pin", "Verificato da pin"}},
    {18, {"Pin Bypassed", "NIP contourne", "PIN omitido", "PIN umgangen", "PIN ignorato"}},
    {19, {"Transaction Partially Approved", "Transaction partiellement approuvee", "Transaccion aprobada parcialmente",
          "Transaktion teilweise genehmigt", "Transazione approvata parzialmente"}},
    {20, {"Approved", "Approuve", "Aprobado", "Genehmigt", "Approvato"}},
    {21, {"Approved - Thank You", "Approuve - Merci", "Aprobado - Gracias", "Danke", "Grazie"}},
    {22, {"Transaction Canceled", "Transaction annulee", "Transaccion cancelada", "Transaktion abgebrochen",
          "Transazione annullata"}},
    {23, {"Declined - Call Issuer", "Refusee - Appelez l'emetteur", "Rechazado - Llame al emisor",
          "Abgelehnt - Aussteller anrufen", "Rifiutato - Chiamare l'emittente"}},
    {24, {"Transaction Not Approved", "Transaction non approuvee", "Transaccion no aprobada",
          "Transaktion nicht genehmigt", "Transazione non approvata"}},
    {25, {"Transaction Not Completed", "Transaction non completee", "Transaccion no completada",
          "Transaktion nicht abgeschlossen", "Transazione non completata"}},
    {26, {"Declined", "Diminue", "Rechazado", "Abgelehnt", "Diminuito"}},
    {27, {"Signature", "Signature", "Firma", "Unterschrift", "Firma"}},
    {28, {"Cardholder Will Pay Card Issuer Above Amount Pursuant To Cardholder Agreement",
          "Le titulaire paiera a l'emetteur le montant ci-dessus conformement a l'entente du titulaire",
          "El titular pagara al emisor el importe anterior conforme al contrato del titular",
          "Der Karteninhaber zahlt dem Kartenaussteller den obigen Betrag gemass dem Karteninhabervertrag",
          "Il titolare paghera all'emittente l'importo sopra indicato secondo il contratto del titolare"}},
    {29, {"Payment", "Paiement", "Pago", "Zahlung", "Pagamento"}},
    {30, {"Order", "Commande", "Pedido", "Bestellung", "Ordine"}},
    {31, {"Paid", "Paye", "Pagado", "Bezahlt", "Pagato"}},
    {32, {"Signature Captured Electronically", "Signature saisie electroniquement", "Firma capturada electronicamente",
          "Unterschrift elektronisch erfasst", "Firma acquisita elettronicamente"}},
    {33, {"Important - Retain This Copy For Your Records", "Important - Conservez cette copie pour vos dossiers",
          "Importante - Conserve esta copia para sus registros",
          "Wichtig - Bewahren Sie diese Kopie fur Ihre Unterlagen auf",
          "Importante - Conservare questa copia per i propri archivi"}},
    {34, {"Duplicate", "Dupliquer", "Duplicar", "Duplikat", "Duplicare"}},
    {35, {"Customer Copy", "Copie Du Client", "Copia del cliente", "Kundenkopie", "Copia per il cliente"}},
    {36, {"Merchant Copy", "Copie Du Detaillant", "Copia del Comerciante", "Handlerkopie", "Copia del commerciante"}},
    {37, {"Unknown Merchant Name", "Nom du commercant inconnu", "Nombre del comercio desconocido",
          "Handlername unbekannt", "Nome esercente sconosciuto"}},
    {38, {"Unknown Address", "Adresse inconnue", "Direccion desconocida", "Adresse unbekannt",
          "Indirizzo sconosciuto"}},
    {39, {"Unknown Phone Number", "Numero de telephone inconnu", "Numero de telefono desconocido",
          "Telefonnummer unbekannt", "Numero di telefono sconosciuto"}},
    {40, {"Unknown Phone", "Telephone inconnu", "Telefono desconocido", "Telefon unbekannt", "Telefono sconosciuto"}},
    {41, {"Unknown URL", "URL inconnue", "URL desconocida", "URL unbekannt", "URL sconosciuto"}},
    {42, {"MID", "MID", "MID", "MID", "MID"}},
    {43, {"Lane", "Voie", "Caja", "Kasse", "Cassa"}},
    {44, {"Account Type", "Type de compte", "Tipo de cuenta", "Kontotyp", "Tipo di conto"}},
    {45, {"Account", "Compte", "Cuenta", "Konto", "Conto"}},
    {46, {"Customer", "Client", "Cliente", "Kunde", "Cliente"}},
    {47, {"Time", "Heure", "Hora", "Zeit", "Ora"}},
    {48, {"Order Number", "Numero de commande", "Numero de pedido", "Bestellnummer", "Numero d'ordine"}},
    {49, {"Order #", "Commande #", "Pedido #", "Bestellung #", "Ordine #"}},
    {50, {"Invoice #", "Facture #", "Factura #", "Rechnung #", "Fattura #"}},
    {51, {"PO Number", "Numero de bon de commande", "Numero de orden de compra", "Einkaufsbestellnummer",
          "Numero ordine d'acquisto"}},
    {52, {"PO #", "Bon de commande #", "Orden de compra #", "Einkaufsbestellung #", "Ordine d'acquisto #"}},
    {53, {"TTID", "TTID", "TTID", "TTID", "TTID"}},
    {54, {"Response Code", "Code de reponse", "Codigo de respuesta", "Antwortcode", "Codice di risposta"}},
    {55, {"RespCode", "Code rep.", "Cod. resp.", "Antwortcode", "Cod. risp."}},
    {56, {"Auth", "Autor.", "Autor.", "Autor.", "Autor."}},
    {57, {"Approval code", "Code d'autorisation", "Codigo de aprobacion", "Genehmigungscode",
          "Codice di approvazione"}},
    {58, {"Batch", "Lot", "Lote", "Stapel", "Lotto"}},
    {59, {"Stan", "Stan", "Stan", "Stan", "Stan"}},
    {60, {"Amount", "Montant", "Importe", "Betrag", "Importo"}},
    {61, {"Tip", "Pourboire", "Propina", "Trinkgeld", "Mancia"}},
    {62, {"Discount", "Rabais", "Descuento", "Rabatt", "Sconto"}},
    {63, {"Cash Discount", "Rabais au comptant", "Descuento por pago en efectivo", "Barzahlungsrabatt",
          "Sconto per contanti"}},
    {64, {"Tax", "Taxe", "Impuesto", "Steuer", "Imposta"}},
    {65, {"Cash back", "Remise en especes", "Retiro de efectivo", "Bargeldauszahlung", "Prelievo contanti"}},
    {66, {"Cashback", "Remise en especes", "Retiro de efectivo", "Bargeldauszahlung", "Prelievo contanti"}},
    {67, {"Amount Due", "Montant du", "Importe adeudado", "Offener Betrag", "Importo dovuto"}},
    {68, {"Subtotal", "Sous-total", "Subtotal", "Zwischensumme", "Subtotale"}},
    {69, {"Total", "Total", "Total", "Summe", "Totale"}},
    {70, {"Partially Approved", "Partiellement approuve", "Aprobado parcialmente", "Teilweise genehmigt",
          "Approvato parzialmente"}},
    {71, {"Authorized Amount", "Montant autorise", "Importe autorizado", "Genehmigter Betrag", "Importo autorizzato"}},
    {72, {"Auth Amount", "Montant autor.", "Importe autor.", "Autor. Betrag", "Importo autor."}},
    {73, {"Surcharge", "Supplement", "Recargo", "Aufschlag", "Sovrapprezzo"}},
    {74, {"Fee", "Frais", "Cargo", "Gebuhr", "Commissione"}},
    {75, {"Convenience Fee", "Frais de service", "Cargo por servicio", "Servicegebuhr", "Commissione di servizio"}},
    {76, {"Supplemental Fee", "Frais supplementaires", "Cargo adicional", "Zusatzgebuhr", "Commissione aggiuntiva"}},
    {77, {"Balance", "Solde", "Saldo", "Saldo", "Saldo"}},
    {78, {"Mode", "Mode", "Modo", "Modus", "Modalita"}},
    {79, {"Name", "Nom", "Nombre", "Name", "Nome"}},
    {80, {"AID", "AID", "AID", "AID", "AID"}},
    {80, {"AID", "AID", "AID", "AID", "AID"}},
    {81, {"TVR", "TVR", "TVR", "TVR", "TVR"}},
    {82, {"TSI", "TSI", "TSI", "TSI", "TSI"}},
    {83, {"IAD", "IAD", "IAD", "IAD", "IAD"}},
    {84, {"Offline Decline Data", "Donnees de refus hors ligne", "Datos de rechazo fuera de linea",
          "Offline-Ablehnungsdaten", "Dati di rifiuto offline"}},
    {85, {"AC Type", "Type AC", "Tipo AC", "AC-Typ", "Tipo AC"}},
    {86, {"AC", "AC", "AC", "AC", "AC"}},
    {87, {"Purchase", "Achat", "Compra", "Kauf", "Acquisto"}},
    {88, {"Authorization", "Autorisation", "Autorizacion", "Autorisierung", "Autorizzazione"}},
    {89, {"Activate", "Activation", "Activacion", "Aktivierung", "Attivazione"}},
    {90, {"Refund", "Remboursement", "Reembolso", "Erstattung", "Rimborso"}},
    {91, {"Reload", "Rechargement", "Recarga", "Aufladung", "Ricarica"}},
    {92, {"Voided", "Annulee", "Anulada", "Storniert", "Annullata"}},
    {93, {"Void", "Annulation", "Anulacion", "Storno", "Annullamento"}},
    {94, {"Administrative", "Administratif", "Administrativo", "Verwaltung", "Amministrativo"}},
    {95, {"Balance Inquiry", "Demande de solde", "Consulta de saldo", "Saldoabfrage", "Richiesta saldo"}},
    {96, {"Verification", "Verification", "Verificacion", "Uberprufung", "Verifica"}},
    {97, {"Cash Out", "Retrait", "Retiro", "Auszahlung", "Prelievo"}},
    {98, {"Cash Price", "Prix comptant", "Precio en efectivo", "Barpreis", "Prezzo in contanti"}},
    {99, {"Non Cash Price", "Prix non comptant", "Precio sin efectivo", "Unbarpreis", "Prezzo non in contanti"}},
};

// Ids 1 to 99 plus the second row for 80 make 100. Both rows for 80 hold the same texts, so it
// does not matter which of them a map ends up with. Adding or dropping a row stops the build until
// this number is changed too. The check sees only the number of rows, so an id typed twice by
// mistake would still compile.
static_assert(sizeof(k_vocab) / sizeof(k_vocab[0]) == 100, "one row per message, row 80 twice");

// One map per language, in the column order of vocab_row. The first entry doubles as the mark that
// the vocabulary is loaded: M_rcpt_init and M_rcpt_msg_to_string test g_maps[0] alone, which works
// because the five pointers are set together and cleared together.
M_hash_u64str_t *g_maps[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};

} // namespace

extern "C" {

void M_rcpt_init(void)
{
    // Makes repeated calls harmless to the loaded maps. Without it a second call would overwrite
    // the five pointers and leak the maps behind them.
    if (g_maps[0] != nullptr)
        return;
    // The maps are filled through local pointers and put into g_maps at the end, so g_maps[0] does
    // not announce a vocabulary that is still being loaded.
    M_hash_u64str_t *maps[5];
    for (auto &m : maps)
        m = M_hash_u64str_create(128, 75, M_HASH_U64STR_NONE);
    for (const auto &row : k_vocab) {
        // One row goes into five maps under the same id. Row 60, for example, puts Amount into map
        // 0, Montant into map 1, Importe into map 2, Betrag into map 3 and Importo into map 4.
        for (size_t l = 0; l < 5; l++)
            M_hash_u64str_insert(maps[l], row.id, row.text[l]);
    }
    for (size_t l = 0; l < 5; l++)
        g_maps[l] = maps[l];
}

// Texts returned by M_rcpt_msg_to_string are borrowed from these maps, so callers must not hold on
// to one past this call. Strings from M_rcpt_msg_to_string_colon are separate copies and outlive
// it.
void M_rcpt_deinit(void)
{
    for (auto &m : g_maps) {
        M_hash_u64str_destroy(m);
        // Resetting the pointer is what allows a later start: with g_maps[0] null again,
        // M_rcpt_init or the next lookup loads the vocabulary afresh instead of reading a
        // destroyed map.
        m = nullptr;
    }
}

// Translates a language code into the number that M_rcpt_msg_to_string takes. There is no error
// result, so a caller cannot tell an unknown code from English.
int32_t M_rcpt_lang_from_str(const char *code)
{
    // The index of a code is the result, so this order has to match the text columns of vocab_row.
    static const char *const codes[] = {"en", "fr", "es", "de", "it"};
    for (int32_t i = 0; i < 5; i++) {
        // The whole code has to match, though case does not matter: FR gives 1, while fr-CA
        // matches nothing here and ends up as English.
        if (M_str_caseeq(code, codes[i]))
            return i;
    }
    return M_RCPT_LANG_EN;
}

const char *M_rcpt_msg_to_string(int32_t lang, uint32_t id)
{
    // Loads the vocabulary on first use, so a lookup works without an earlier M_rcpt_init and also
    // after M_rcpt_deinit.
    if (g_maps[0] == nullptr)
        M_rcpt_init();
    // The number comes from the caller and is signed, so both ends are checked before it indexes
    // the five maps. Both -1 and 5 are treated as English.
    if (lang < 0 || lang > 4)
        lang = M_RCPT_LANG_EN;
    // The text stays the property of the map and must not be freed by the caller, unlike the
    // result of the colon variant below.
    return M_hash_u64str_get_direct(g_maps[lang], id);
}

// Builds a label from a message, for instance Total: from message 69 in English. The result is
// newly allocated on both paths, and the caller releases it with M_free.
char *M_rcpt_msg_to_string_colon(int32_t lang, uint32_t id)
{
    const char *msg = M_rcpt_msg_to_string(lang, id);
    // Without a text there is no lone colon either. The empty string is allocated as well, so the
    // caller can free the result without asking which case it got.
    if (M_str_isempty(msg))
        return M_strdup("");
    const size_t len = M_str_len(msg);
    // Two bytes more than the text, for the colon and the terminator. Total has 5 letters, so 7
    // bytes are allocated, with the colon at index 5 and the zero at index 6.
    char        *out = static_cast<char *>(M_malloc(len + 2));
    // Copies the letters without a terminator, which is why one is written by hand after the
    // colon.
    M_mem_copy(out, msg, len);
    out[len]     = ':';
    out[len + 1] = '\0';
    return out;
}

// Returns fixed names that do not depend on the receipt language or on the loaded maps. They are
// literals, so the caller does not free them.
const char *M_rcpt_line_item_type_to_str(M_rcpt_line_item_type_t type)
{
    // Indexed by the numeric value of the type, so the order here has to follow the enumeration.
    // Value 3, for example, gives item_discount_fixed.
    static const char *const names[] = {"item",
                                        "addon",
                                        "item_discount_percent",
                                        "item_discount_fixed",
                                        "order_discount_percent",
                                        "order_discount_fixed",
                                        "order_discount_cash",
                                        "note"};
    const int t = static_cast<int>(type);
    // Keeps the index within the eight names. A value such as 8, from a type added to the
    // enumeration but not to this table, comes back as unknown; a new name also needs the limit of
    // 7 raised.
    if (t < 0 || t > 7)
        return "unknown";
    return names[t];
}

} // extern "C"
