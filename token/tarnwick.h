/* The C interface of libtarnwick.so, the token library. The binding in token/ is its only
 * caller; tests link a scripted fake with the same symbols instead.
 *
 * All statuses, handles, kinds and counts are int32_t; 0 is success. Narrow texts are
 * zero-terminated byte strings in the locale's code set; the key label is UTF-8; subject
 * and issuer come back as UTF-16. Numbers in comments are buffer capacities.
 */
/* The statuses and their comments are aligned by hand, as a table to read. */
/* clang-format off */
#ifndef USBKEY_TARNWICK_H
#define USBKEY_TARNWICK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef char16_t tw_char16;
#else
#include <uchar.h>
typedef char16_t tw_char16;
#endif

#if defined(__GNUC__)
#define TARNWICK_API __attribute__((visibility("default")))
#else
#define TARNWICK_API
#endif

/* Statuses. A failing PKCS#11 call returns its CKR_* value unchanged, so a code shown to
 * a user can be looked up in the PKCS#11 standard (CKR_TOKEN_NOT_RECOGNIZED 0xE1 from a key
 * that is not initialised, CKR_DEVICE_REMOVED 0x32 from a key pulled out, and so on). The
 * PKCS#11 values the library also answers for conditions of its own: */
#define TW_OK                        0x00000000
#define TW_HOST_MEMORY               0x00000002 /* CKR_HOST_MEMORY: the library ran out of memory */
#define TW_SLOT_ID_INVALID           0x00000003 /* CKR_SLOT_ID_INVALID: key handle outside the last discovery */
#define TW_GENERAL_ERROR             0x00000005 /* CKR_GENERAL_ERROR: an unexpected failure inside the library */
#define TW_ARGUMENTS_BAD             0x00000007 /* CKR_ARGUMENTS_BAD: null pointer, negative length, unknown kind
                                                   or PIN type, empty or over-long name or PIN, sector outside
                                                   the CD-ROM area, initialisation block with no tries or with a
                                                   minimum length above the maximum */
#define TW_PIN_INCORRECT             0x000000A0 /* CKR_PIN_INCORRECT: wrong PIN; one try used */
#define TW_PIN_LEN_RANGE             0x000000A2 /* CKR_PIN_LEN_RANGE: a new PIN (or one of the initialisation
                                                   block) outside the key's length bounds, or the token's own
                                                   bounds at initialisation; counted in bytes */
#define TW_PIN_LOCKED                0x000000A4 /* CKR_PIN_LOCKED: tries used up (or the key says it is blocked);
                                                   no login attempted */
#define TW_USER_NOT_LOGGED_IN        0x00000101 /* CKR_USER_NOT_LOGGED_IN: sector writes, PKCS#12 imports,
                                                   container deletion and private-key queries need the user login */
#define TW_USER_PIN_NOT_INITIALIZED  0x00000102 /* CKR_USER_PIN_NOT_INITIALIZED: PIN state of a blank key, which
                                                   has no PINs yet */
#define TW_BUFFER_TOO_SMALL          0x00000150 /* CKR_BUFFER_TOO_SMALL: *length (or *count) then says what is
                                                   needed; nothing is written beyond the capacity given */
#define TW_CRYPTOKI_NOT_INITIALIZED  0x00000190 /* CKR_CRYPTOKI_NOT_INITIALIZED: before a successful init_pkcs11,
                                                   or after a discovery could not start the module again */
/* The library's own codes: */
#define TW_KEY_FULL                  0x0A000030 /* import or container would not fit in the key's memory (checked
                                                   before anything is written); also for CKR_DEVICE_MEMORY */
#define TW_MODULE_NOT_FOUND          0x0A000001 /* init_pkcs11: no module file of that name */
#define TW_MODULE_LOAD_FAILED        0x0A000002 /* init_pkcs11: the file is no library this system can load
                                                   (or a library it needs is missing) */
#define TW_MODULE_NOT_PKCS11         0x0A000003 /* init_pkcs11: a library, but no PKCS#11 module: it has no
                                                   C_GetFunctionList, or it gives no function list */
#define TW_FILE_UNREADABLE           0x0A000010 /* a file named by the caller cannot be read */
#define TW_PKCS12_BAD_PASSWORD       0x0A000011 /* the PKCS#12 file's MAC or decryption failed with that password */
#define TW_PKCS12_INVALID            0x0A000012 /* the file is not a PKCS#12 file */
#define TW_PKCS12_NOTHING_PARSED     0x0A000013 /* import without a parsed key and certificate */
#define TW_CERT_INVALID              0x0A000014 /* not a DER or PEM X.509 certificate */
#define TW_KEY_TYPE_UNSUPPORTED      0x0A000015 /* the PKCS#12 key is neither RSA nor EC on a named curve */
#define TW_CONTAINER_EXISTS          0x0A000020 /* container name already in use */
#define TW_CONTAINER_NOT_FOUND       0x0A000021 /* no container of that name (imports need an existing one) */
#define TW_OBJECT_NOT_FOUND          0x0A000022 /* the container has no object of that kind */
#define TW_CONTAINER_NAME_INVALID    0x0A000023 /* container_create_new and the imports: a name the container
                                                   list could not carry back unchanged (a byte below 0x20, which
                                                   separates names there, or '*', which stands for a blank) */
#define TW_KIND_OCCUPIED             0x0A000024 /* the imports, key-pair generation and an issued certificate: the
                                                   container's kind already holds a certificate or a key pair (or
                                                   half of one), and nothing was told to replace it */
#define TW_IMPORT_UNDONE             0x0A000025 /* the imports: another program took the import for one cut off
                                                   and undid it while it ran; nothing of it stays on the key */
#define TW_CDROM_DAMAGED             0x0A000031 /* token_write_sectors: the write failed after it had changed the
                                                   CD-ROM area, which now holds part of an image (or parts of
                                                   two); write the whole image again */
#define TW_STORE_FAILED              0x0A000040 /* the NSS certificate store could not be updated */
#define TW_PIN_NOT_COUNTED           0x0A000050 /* a PIN check was refused, nothing sent to the key: the try
                                                   could not be counted on the key first (its profile cannot be
                                                   written: module refuses, key full or read-only), and the
                                                   module is known never to block a PIN itself (SoftHSM2) */
#define TW_NOT_INITIALISABLE         0x0A000060 /* token_format: the module took C_InitToken, yet the key then
                                                   refused the new SO PIN: this module cannot initialise it */
#define TW_MECHANISM_UNSUPPORTED     0x0A000061 /* the module cannot generate that key type, or sign with it */
#define TW_CERT_NO_MATCHING_KEY      0x0A000062 /* an issued certificate whose public key matches no key pair on
                                                   the key; nothing was written */
#define TW_KEY_READ_ONLY             0x0A000063 /* the key takes no new objects (containers, certificates, keys,
                                                   its profile): a write-protected token, or a module that creates
                                                   no objects on it (a smart card through OpenSC); it can still be
                                                   listed, read, exported, logged in and registered */
#define TW_PRIVATE_KEY_REFUSED       0x0A000064 /* an import: the module takes no imported private key (tpm2-pkcs11
                                                   makes its keys itself); nothing was written. Key pairs made
                                                   on the key still work */
#define TW_KEY_IN_USE                0x0A000070 /* another of our processes kept the key's lock past the wait (10 s):
                                                   nothing was sent to the key; the window says the key is in use
                                                   by another program */
#define TW_LOCK_UNAVAILABLE          0x0A000071 /* the key's lock could not be had: the user has no folder of their
                                                   own for it, or its lock file there is a link or not the user's.
                                                   PIN checks, PIN changes and renaming are refused, nothing sent
                                                   to the key; reading goes on */
#define TW_KEY_CANNOT_SIGN           0x0A000080 /* container_sign: the kind's private key does not sign (its
                                                   CKA_SIGN is false), or not with that mechanism (an RSA
                                                   signature asked of an EC key, or the reverse) */
#define TW_KEY_CANNOT_DECRYPT        0x0A000081 /* container_decrypt: the kind's private key does not decrypt: an
                                                   EC key, or one whose CKA_DECRYPT is false (our signature
                                                   kind's keys) */
#define TW_KIND_NOT_RENEWABLE        0x0A0000A0 /* container_generate_pending: the kind shows no certificate of
                                                   ours to renew (an empty kind, a pair waiting for its
                                                   certificate, or another tool's container) */
#define TW_GENERATION_CURRENT        0x0A0000A1 /* container_retire_generation: an object named is of the
                                                   generation the kind shows, or the kind shows no newer
                                                   certificate: retiring it would leave the kind without one.
                                                   Nothing was destroyed */
/* 0x0A0000A2 - 0x0A0000A7: kept for further renewal steps.
 * 0x0A0000A8 - 0x0A0000AF: never answered by the library; the renewal's own codes (token/Status.h). */
/* 0x0A000082 - 0x0A000087: kept for further private-key operations.
 * 0x0A000088 - 0x0A00008F: never answered by the library; the enrolment library's codes
 *                          (token/Status.h), so a code names one condition wherever it comes from. */
#define TW_NOT_SUPPORTED             0x0A0000FF /* not available: the certificate dialog without a QApplication or off its thread */

/* PIN checks (token_login, token_login_so, token_change_upin, token_change_sopin,
 * token_set_upin, and token_format on an initialised key) count the try on the key before
 * the module sees the PIN, restore the limit after a right PIN, and keep it used after any
 * other failure. Only TW_PIN_INCORRECT and TW_PIN_LOCKED are verdicts on the PIN; every
 * other failing status says nothing about it. *remainingTries is the count after the
 * attempt on every path; -1 when the key could not be read at all (no key, blank key, no
 * session), never 0 for a PIN that is not blocked.
 *
 * Whose count: the key's own state wins where the module reports one (the PIN flags
 * CKF_*_PIN_COUNT_LOW, _FINAL_TRY, _LOCKED, or CKR_PIN_LOCKED), and the tries shown never
 * exceed what the module is known to allow (openCryptoki's software token and tpm2-pkcs11:
 * 3). A module that keeps a counter of its own is still tried when its key takes no
 * profile write before the login (a write-protected key, one that refuses public data
 * objects); only a module known never to block a PIN (SoftHSM2) is refused then
 * (TW_PIN_NOT_COUNTED), since our count is all it has. Our processes count the tries of
 * one key one after the other, so two of them lose no try (see the key's lock below). The
 * count of a software token is only as strong as its files: another program that logs in
 * through the module, or that rewrites the token's files, bypasses it. Only a key that
 * blocks the PIN itself enforces the limit.
 *
 * The key's lock: a file per key, "<16 hex digits>.lock", in a folder "usbkey-admin" of
 * the user alone, inside the first of these that belongs to the user (owned by the user,
 * writable by nobody else): $XDG_RUNTIME_DIR, /run/user/<uid>, $XDG_CACHE_HOME or
 * ~/.cache (also when $XDG_RUNTIME_DIR is unset or relative, as under sudo, su, cron and
 * many SSH sessions). A "usbkey-admin" folder that is another user's, or that others may
 * enter, is never used; the lock file is opened without following a link, and must be a
 * file of the user's. Every PIN check, PIN change and renaming runs under it, and
 * token_get_pin_state reads the key's tries afresh under it, so it shows what another
 * process left. A call waits for the lock at most 10 s (TW_KEY_IN_USE); where it cannot
 * be had at all, those calls answer TW_LOCK_UNAVAILABLE rather than run unserialised, and
 * token_get_pin_state still reads the key afresh.
 *
 * A TPM (tpm2-pkcs11) is the exception to "never more than the key allows": its
 * dictionary-attack counter is shared by every token and program on the TPM, is not reset
 * by a right PIN (only its recovery time lowers it) and shows in no token flag. The count
 * after a right PIN is the full limit, as for every key; keeping used tries instead would
 * add up wrong PINs months apart and block the PIN for good in the window while the TPM
 * has long recovered. The TPM's CKR_PIN_LOCKED is then what stops a try.
 *
 * A key handle stays on the token it was found as (its serial number, label, model and
 * slot description, since some modules give every token the same serial): when the slot
 * holds another token by the time a new session is needed, the call answers
 * CKR_DEVICE_REMOVED (0x32) and nothing is done to that token.
 *
 * Sessions are read-write; a write-protected key gets a read-only one, so it can still be
 * listed, read and exported, and its writes answer the module's refusal.
 *
 * token_format checks the key's answer: after C_InitToken the new SO PIN must log in, else
 * TW_NOT_INITIALISABLE (the module cannot initialise this key). A module that refuses
 * C_InitToken answers its CKR_* value: CKR_ARGUMENTS_BAD (0x7) from tpm2-pkcs11 on an
 * initialised token, CKR_FUNCTION_NOT_SUPPORTED (0x54) from one that initialises nothing.
 *
 * The library reads a key's containers and certificates once and keeps them until
 * token_reload_all_objects, a discovery, a lost session or one of its own writes. What
 * another program writes to the key in between is seen at the next reload.
 *
 * Containers also list certificates that other tools put on the key, each as a container
 * of its own whatever its CKA_ID (often empty or shared), with the keys of its CKA_ID that
 * hold its public key: named by the certificate's label, else the key's, else the CKA_ID in
 * hexadecimal; of the kind the certificate's key usage allows. Bytes below 0x20 and '*' in
 * such a name become '_', and " (2)", " (3)" ... make a name unique. They are read,
 * exported, deleted and registered like ours. Secret keys and other applications' data
 * objects are never part of a container.
 *
 * Only what a container showed the caller is destroyed with it (container_delete): the key
 * is read again first, and an object that another program changed or removed since is
 * left alone (or counts as gone). docs/key-format.md states the rule and the objects.
 *
 * A key is paired with a certificate by its public key, an EC key by its point, never by
 * the curve alone. Most modules do not show an EC private key's point; the library takes it
 * from the one public key of its CKA_ID and curve, else from a signature the key makes that
 * verifies under a public key or certificate of its CKA_ID. A private key whose point
 * cannot be told so is shown beside the certificates of its CKA_ID and curve
 * (container_get_prikey answers 0) but is never destroyed.
 *
 * After each successful token_login the library undoes imports that were cut off (a key
 * pulled out between the objects), and only those: it honours a pending-import record only
 * when it is a private object (only the holder's login creates one) in the current layout,
 * naming each key by class, CKA_ID and public-key hash, and its writer is gone; then it
 * destroys the keys that match all three and that no certificate holds, and the record. A
 * public record (any program able to write to the key can make one) or one in another
 * layout is left on the key, never acted on, and said once per process on standard error
 * with the key's serial and the record's handle. The login succeeds either way.
 *
 * The imports never replace: a kind that holds a certificate or a key pair (read afresh
 * under the key's lock, see pkcs12_import_certificate) answers TW_KIND_OCCUPIED, except that a certificate alone goes beside the key pair that holds its
 * public key. Both need the holder's login: without it the key's private keys cannot be
 * seen, so a certificate written then could not be paired with them.
 *
 * Public keys (container_get_pubkey, container_get_prikey): *algorithm is the PKCS#11 key
 * type, CKK_RSA (0) or CKK_EC (3). *bits is the modulus size for RSA, and for EC the size
 * of the curve's field: 256 for P-256, 384 for P-384, 521 for P-521. */

/* Certificate kinds and PIN types. */
#define TW_KIND_EXCHANGE 1
#define TW_KIND_SIGNATURE 2
#define TW_PIN_SO 0
#define TW_PIN_USER 1

#define TW_MAX_KEYS 32
#define TW_SECTOR_SIZE 2048
#define TW_MAX_SECTORS 1024
#define TW_FORMAT_PARAMS_SIZE 166

/* The largest files pkcs12_file_parse and the certificate-file calls read: a bigger file is
 * refused as not of its kind (TW_PKCS12_INVALID, TW_CERT_INVALID) without being read. */
#define TW_MAX_PKCS12_FILE (16 * 1024 * 1024)
#define TW_MAX_CERT_FILE (1024 * 1024)

/* init_pkcs11 loads and initialises a module: TW_MODULE_NOT_FOUND, TW_MODULE_LOAD_FAILED or
 * TW_MODULE_NOT_PKCS11 when it cannot be loaded, else the module's own status from
 * C_GetFunctionList or C_Initialize.
 * A module that fails leaves the one in use (if any) as it was, with its keys, sessions and
 * logins; loading the module in use again starts it afresh. */
TARNWICK_API int32_t init_pkcs11(const char *moduleName);
/* token_find lists the keys of a new discovery: keyList[i] is the PKCS#11 slot id that
 * holds key i, for display only. Every other call takes the key's index i (0 .. count-1),
 * never a slot id. Indices hold until the next token_find, which may give them out anew. */
TARNWICK_API int32_t token_find(int32_t *keyList /* 32 */, int32_t *count /* in 32, out found */);
TARNWICK_API int32_t token_connect(int32_t key);
TARNWICK_API int32_t token_login(int32_t key, const char *userPin, int32_t *remainingTries);
TARNWICK_API int32_t token_logout(int32_t key);
TARNWICK_API int32_t token_get_info(int32_t key, char *serialNumber /* 33 */, char *label /* 129 */,
                                    char *manufacturer /* 65 */, char *model /* 65 */,
                                    int32_t *maxPinLen, int32_t *minPinLen, int32_t *totalSpace,
                                    int32_t *freeSpace, int32_t *hardwareVersion,
                                    int32_t *firmwareVersion);
TARNWICK_API int32_t container_load_all(int32_t key, char *buffer, int32_t *length);
TARNWICK_API int32_t token_reload_all_objects(int32_t key);
TARNWICK_API int32_t container_get_cert(int32_t key, const char *container, int32_t kind,
                                        uint8_t *cert, int32_t *length);
TARNWICK_API int32_t container_get_pubkey(int32_t key, const char *container, int32_t kind,
                                          int32_t *algorithm, int32_t *bits,
                                          uint8_t *scratch /* 257 */, int32_t *scratchLength);
/* The identity of the key pair a kind holds, as a caller checks it before destroying a key
 * pair it showed without certificate: its CKA_ID (*idLength bytes, at most TW_KEY_ID_MAX,
 * into id) and the SHA-256 of its public key (an RSA key's modulus without leading zero
 * bytes, an EC key's point octets) into publicKeyHash (32 bytes). The private key names the
 * pair while the holder is logged in, else the public key. TW_OBJECT_NOT_FOUND when the
 * kind holds no key. */
#define TW_KEY_ID_MAX 256
TARNWICK_API int32_t container_get_key_identity(int32_t key, const char *container, int32_t kind,
                                                uint8_t *id /* TW_KEY_ID_MAX */, int32_t *idLength,
                                                uint8_t *publicKeyHash /* 32 */);
TARNWICK_API int32_t helper_get_cert_info(const uint8_t *cert, int32_t length,
                                          tw_char16 *subject /* 257 */, tw_char16 *issuer /* 257 */,
                                          int32_t *version, char *serial /* 257 */,
                                          int32_t *validFrom /* 9 */, int32_t *validTo /* 9 */);
TARNWICK_API int32_t container_addcert_to_store(const char *container, const char *provider,
                                                int32_t kind, const uint8_t *cert, int32_t length);
TARNWICK_API int32_t remove_all_certs_from_store(const char *provider);
/* Adds a CA's certificate (DER) to the user's NSS database under "<subject> (CA, provider)",
 * with no trust, so that NSS programs can build a path through it; removed with the
 * provider's certificates by remove_all_certs_from_store. TW_OK also when it is there. */
TARNWICK_API int32_t ca_cert_to_store(const char *provider, const uint8_t *cert, int32_t length);
TARNWICK_API int32_t token_change_upin(int32_t key, const char *oldPin, const char *newPin);
TARNWICK_API int32_t token_set_label(int32_t key, const char *label /* 64-byte buffer, UTF-8 */);
TARNWICK_API int32_t pkcs12_file_parse(const char *path, const char *password, int32_t *parsed);
/* Wipes and frees what pkcs12_file_parse kept; pkcs12_import_certificate does so itself on
 * every answer. Always TW_OK, also when nothing is kept. */
TARNWICK_API int32_t pkcs12_release(void);
/* Imports the key and certificate of the last pkcs12_file_parse. Whatever it answers
 * (success, a refusal such as TW_KIND_OCCUPIED, TW_CONTAINER_NOT_FOUND,
 * TW_USER_NOT_LOGGED_IN or TW_ARGUMENTS_BAD, or a failure of the key), the parsed content
 * is wiped and released before it returns: a second import needs a new parse, and answers
 * TW_PKCS12_NOTHING_PARSED without one.
 *
 * Both imports decide whether the kind is empty on the key as it is when they start, read
 * under the key's lock (the one that serialises our processes' PIN counting), not on the
 * caller's last listing: a kind another of our programs filled since answers
 * TW_KIND_OCCUPIED, and a container it deleted TW_CONTAINER_NOT_FOUND. Deletion, key-pair
 * generation and x509_install_issued likewise read the key afresh under that lock. */
TARNWICK_API int32_t pkcs12_import_certificate(int32_t key, const char *container, int32_t kind,
                                               int32_t reserved);
TARNWICK_API int32_t x509_import_certificate(int32_t key, const char *container, int32_t kind,
                                             const char *path);
TARNWICK_API int32_t container_create_new(int32_t key, const char *container);
TARNWICK_API int32_t container_delete(int32_t key, const char *container);
TARNWICK_API int32_t helper_show_cert_ui(uintptr_t ownerWindow, const uint8_t *cert, int32_t length);
TARNWICK_API int32_t token_get_pin_state(int32_t key, int32_t pinType, int32_t *remainingTries,
                                         int32_t *maxTries, int32_t *field3, int32_t *field4,
                                         int32_t *locked, int32_t *field6);
TARNWICK_API int32_t token_login_so(int32_t key, const char *soPin, int32_t *remainingTries);
TARNWICK_API int32_t token_change_sopin(int32_t key, const char *oldSoPin, const char *newSoPin);
TARNWICK_API int32_t token_set_upin(int32_t key, const char *soPin, const char *newUserPin);
TARNWICK_API int32_t token_format(int32_t key, const uint8_t *params /* 166 bytes */);
/* token_format_wipes: what token_format would wipe besides the certificates, the keys a
 * certificate carries (its container's) and the library's own records, counted by kind:
 * key pairs no certificate carries (a private key, a public key, or both halves of one
 * pair count one each), secret keys, data objects of other applications, and objects of
 * any other class. Private objects show only while the holder is logged in: *unseen is 1
 * when the key may hold private objects that were not counted (it wants a login and the
 * holder is not logged in), and then a key pair is counted by its public key alone. A
 * blank key answers 0 everywhere. The count is read from the key at the call. */
TARNWICK_API int32_t token_format_wipes(int32_t key, int32_t *keyPairs, int32_t *secretKeys,
                                        int32_t *dataObjects, int32_t *otherObjects, int32_t *unseen);
TARNWICK_API int32_t container_get_prikey(int32_t key, const char *container, int32_t kind,
                                          int32_t *value1, int32_t *value2);
/* token_write_sectors needs the user login. A write from sector 0 begins a new image: once
 * it succeeds the area holds its sectors and nothing past them. Each write that starts
 * where the image so far ends continues it; any other write patches the area in place.
 * A write refused by the module before it changed the area answers the module's status
 * and leaves the area as it was; one that fails later, or that fails while continuing an
 * image, answers TW_CDROM_DAMAGED. A count of 0 writes nothing. */
TARNWICK_API int32_t token_write_sectors(int32_t key, int32_t firstSector, int32_t sectorCount,
                                         const uint8_t *data /* sectorCount * 2048 */);

/* Key pairs born on the key.
 *
 * token_get_keygen_types: the TW_KEYGEN_* types the key's module offers, ORed; a type
 * counts when the module's mechanism list can both generate it (CKF_GENERATE_KEY_PAIR,
 * size in range) and sign with it (CKM_RSA_PKCS or CKM_ECDSA with CKF_SIGN).
 *
 * container_generate_keypair: needs the user login. Generates the pair on the key, in the
 * container's kind: the private key is a private token object, sensitive and
 * never extractable; both halves carry the container's name and the kind's CKA_ID. A kind
 * that holds a certificate or keys answers TW_KIND_OCCUPIED unless `replace` is nonzero;
 * then the new pair is made first and everything the kind held goes after.
 *
 * container_create_request: needs the user login. A PKCS#10 request for the kind's pair,
 * subject from the UTF-8 texts (common name required, the others may be null or empty),
 * with the key usage of the kind, signed on the key (SHA-256; SHA-384 for P-384), as PEM
 * text. *length is the buffer's capacity in, the text's length (without its terminating
 * zero) out; TW_BUFFER_TOO_SMALL says the capacity needed.
 *
 * container_create_challenge_request: the same request with a challenge password
 * attribute (`challengeLength` bytes of UTF-8, not zero-terminated), which a CA may ask
 * for with the request. The library keeps no copy; the text written to `pem` holds the
 * challenge, so the caller keeps it in memory it wipes and never saves it.
 *
 * x509_install_issued: needs the user login. Reads a DER or PEM certificate, or a PKCS#7
 * bundle (.p7b, DER or PEM), and stores the first certificate whose public key matches a
 * key pair on the key in that pair's container and kind, with its CKA_ID; the container's
 * name (code page) and the kind come back. No match: TW_CERT_NO_MATCHING_KEY. A kind that
 * holds a certificate answers TW_KIND_OCCUPIED unless `replace` is nonzero; a certificate for
 * the kind's pending pair goes beside it and replaces nothing (see the renewal below). *length: the
 * name buffer's capacity in, the name's length out; a name that does not fit answers
 * TW_BUFFER_TOO_SMALL before anything is written. */
#define TW_KEYGEN_RSA_2048 0x01
#define TW_KEYGEN_RSA_3072 0x02
#define TW_KEYGEN_EC_P256  0x04
#define TW_KEYGEN_EC_P384  0x08

TARNWICK_API int32_t token_get_keygen_types(int32_t key, int32_t *types);
TARNWICK_API int32_t container_generate_keypair(int32_t key, const char *container, int32_t kind,
                                                int32_t keyType, int32_t replace);
TARNWICK_API int32_t container_create_request(int32_t key, const char *container, int32_t kind,
                                              const char *commonName, const char *organisation,
                                              const char *unit, const char *email, char *pem,
                                              int32_t *length);
TARNWICK_API int32_t container_create_challenge_request(int32_t key, const char *container, int32_t kind,
                                                        const char *commonName, const char *organisation,
                                                        const char *unit, const char *email,
                                                        const char *challenge, int32_t challengeLength,
                                                        char *pem, int32_t *length);
TARNWICK_API int32_t x509_install_issued(int32_t key, const char *path, int32_t replace, char *container,
                                         int32_t *length, int32_t *kind);

/* Private-key operations for the enrolment protocols; the private key never leaves the key.
 *
 * container_sign: needs the user login. Signs `input` with the kind's private key on the
 * key: TW_SIGN_RSA_PKCS1 (CKM_RSA_PKCS; `input` is the DER DigestInfo of the hash, which the
 * caller builds) or TW_SIGN_ECDSA (CKM_ECDSA; `input` is the hash, and the signature comes
 * back DER-encoded as X.509 and CMS carry it). *length: the buffer's capacity in, the
 * signature's length out; TW_BUFFER_TOO_SMALL says the capacity needed (the key signed in
 * vain then: ask with room for the modulus, or 2 * field size + 9 bytes for ECDSA).
 *
 * container_decrypt: needs the user login. One RSA PKCS#1 v1.5 block (CKM_RSA_PKCS) decrypted
 * by the kind's private key on the key; *length as for container_sign. The library keeps no
 * copy of the plaintext.
 *
 * container_get_public_key: the kind's public key as a DER SubjectPublicKeyInfo (needs the
 * user login, as the pair is told by its private key); *length as for container_sign.
 *
 * x509_install_issued_data: x509_install_issued for an answer held in memory (DER or PEM,
 * a certificate, a chain or a PKCS#7 bundle). */
#define TW_SIGN_RSA_PKCS1 1
#define TW_SIGN_ECDSA     2

TARNWICK_API int32_t container_sign(int32_t key, const char *container, int32_t kind, int32_t mechanism,
                                    const uint8_t *input, int32_t inputLength, uint8_t *signature,
                                    int32_t *length);
TARNWICK_API int32_t container_decrypt(int32_t key, const char *container, int32_t kind,
                                       const uint8_t *input, int32_t inputLength, uint8_t *output,
                                       int32_t *length);
TARNWICK_API int32_t container_get_public_key(int32_t key, const char *container, int32_t kind,
                                              uint8_t *spki, int32_t *length);
TARNWICK_API int32_t x509_install_issued_data(int32_t key, const uint8_t *data, int32_t dataLength,
                                              int32_t replace, char *container, int32_t *length,
                                              int32_t *kind);

/* Renewal of a kind's certificate with a new key pair, with no gap.
 *
 * A kind that shows a certificate of ours takes a new key pair as its next generation
 * (container_generate_pending) while its certificate and keys stay: the kind still shows
 * them, and the new pair is the kind's pending pair, which `kind | TW_KIND_PENDING` names in
 * container_sign, container_decrypt, container_get_public_key, container_create_request,
 * container_get_key_identity and container_get_generation. x509_install_issued and
 * x509_install_issued_data store a certificate for the pending pair beside it without
 * touching the older generation (also with `replace`): from then on the kind shows the new
 * certificate and its keys, and the older generation is still on the key. Only then does
 * container_retire_generation destroy the older generation's objects the caller names, as it
 * read them with container_get_generation before the renewal began.
 *
 * container_get_generation: the objects the kind shows (or, with TW_KIND_PENDING, its pending
 * pair), each by class (CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY), CKA_ID and the
 * SHA-256 of its public key (as container_get_key_identity). *count: the array's capacity in,
 * the number of objects out (TW_BUFFER_TOO_SMALL with the number needed). Needs the user
 * login. TW_OBJECT_NOT_FOUND when the kind shows nothing (or has no pending pair).
 *
 * container_generate_pending: needs the user login. Like container_generate_keypair, under
 * the key's lock and on the key read afresh, but into a kind that shows a certificate of
 * ours (else TW_KIND_NOT_RENEWABLE), at the generation above every one of the kind, keeping
 * everything the kind holds. A pending pair an earlier renewal left (one the CA never
 * certified) is destroyed once the new one is made.
 *
 * container_retire_generation: needs the user login. Under the key's lock, on the key read
 * afresh, destroys the objects of the kind that match an entry in class, CKA_ID and public-key
 * hash, keys first, then certificates. Every entry must name an object of a generation below
 * the certificate the kind shows, and that certificate's keys must be on the key, else
 * TW_GENERATION_CURRENT and nothing is destroyed. An entry that matches nothing counts as
 * gone; after a failure the rest are still tried and the first failure is answered. */
#define TW_KIND_PENDING 0x100
#define TW_GENERATION_OBJECTS_MAX 8

typedef struct tw_object_identity {
    uint32_t objectClass; /* CKO_CERTIFICATE (1), CKO_PUBLIC_KEY (2) or CKO_PRIVATE_KEY (3) */
    int32_t idLength;
    uint8_t id[TW_KEY_ID_MAX];
    uint8_t publicKeyHash[32];
} tw_object_identity;

TARNWICK_API int32_t container_get_generation(int32_t key, const char *container, int32_t kind,
                                              tw_object_identity *objects, int32_t *count);
TARNWICK_API int32_t container_generate_pending(int32_t key, const char *container, int32_t kind,
                                                int32_t keyType);
TARNWICK_API int32_t container_retire_generation(int32_t key, const char *container, int32_t kind,
                                                 const tw_object_identity *objects, int32_t count);

/* The module init_pkcs11 loaded: its absolute path (a byte string as the file system has
 * it), and what its C_GetInfo says: manufacturer and description (UTF-8, padding removed)
 * and library version (major * 256 + minor). TW_CRYPTOKI_NOT_INITIALIZED while no module
 * is loaded. */
#define TW_MODULE_PATH_SIZE 4096
TARNWICK_API int32_t module_get_info(char *path /* 4096 */, char *manufacturer /* 33 */,
                                     char *description /* 33 */, int32_t *libraryVersion);
/* module_release finalises the module in use (closing its sessions) and forgets its keys,
 * for a caller that must let the module go while what it talks to still runs (a daemon
 * about to stop). Calls then answer TW_CRYPTOKI_NOT_INITIALIZED until init_pkcs11.
 * Always TW_OK. */
TARNWICK_API int32_t module_release(void);

#ifdef __cplusplus
}
#endif

#endif /* USBKEY_TARNWICK_H */
/* clang-format on */
