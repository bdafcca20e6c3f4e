/* The C interface of libtarnwick.so, the token library. The binding in token/ is its only
 * caller; tests link a scripted fake with the same symbols instead.
 *
 * All statuses, handles, kinds and counts are int32_t; 0 is success. Narrow texts are
 * zero-terminated byte strings in the locale's code set; the key label is UTF-8; subject
 * and issuer come back as UTF-16. Numbers in comments are buffer capacities.
 */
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
#define TW_MODULE_LOAD_FAILED        0x0A000002 /* init_pkcs11: dlopen or C_GetFunctionList failed */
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
 * one key one after the other (a lock file per key in $XDG_RUNTIME_DIR), so two of them
 * lose no try. The count of a software token is only as strong as its files: another
 * program that logs in through the module, or that rewrites the token's files, bypasses
 * it. Only a key that blocks the PIN itself enforces the limit.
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
 * The imports never replace: a kind that holds a certificate or a key pair answers
 * TW_KIND_OCCUPIED, except that a certificate alone goes beside the key pair that holds its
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
TARNWICK_API int32_t helper_get_cert_info(const uint8_t *cert, int32_t length,
                                          tw_char16 *subject /* 257 */, tw_char16 *issuer /* 257 */,
                                          int32_t *version, char *serial /* 257 */,
                                          int32_t *validFrom /* 9 */, int32_t *validTo /* 9 */);
TARNWICK_API int32_t container_addcert_to_store(const char *container, const char *provider,
                                                int32_t kind, const uint8_t *cert, int32_t length);
TARNWICK_API int32_t remove_all_certs_from_store(const char *provider);
TARNWICK_API int32_t token_change_upin(int32_t key, const char *oldPin, const char *newPin);
TARNWICK_API int32_t token_set_label(int32_t key, const char *label /* 64-byte buffer, UTF-8 */);
TARNWICK_API int32_t pkcs12_file_parse(const char *path, const char *password, int32_t *parsed);
/* Wipes and frees what pkcs12_file_parse kept; a successful pkcs12_import_certificate does
 * so itself. Always TW_OK, also when nothing is kept. */
TARNWICK_API int32_t pkcs12_release(void);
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
TARNWICK_API int32_t container_get_prikey(int32_t key, const char *container, int32_t kind,
                                          int32_t *value1, int32_t *value2);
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
 * x509_install_issued: needs the user login. Reads a DER or PEM certificate, or a PKCS#7
 * bundle (.p7b, DER or PEM), and stores the first certificate whose public key matches a
 * key pair on the key in that pair's container and kind, with its CKA_ID; the container's
 * name (code page) and the kind come back. No match: TW_CERT_NO_MATCHING_KEY. A kind that
 * holds a certificate answers TW_KIND_OCCUPIED unless `replace` is nonzero. *length: the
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
TARNWICK_API int32_t x509_install_issued(int32_t key, const char *path, int32_t replace, char *container,
                                         int32_t *length, int32_t *kind);

/* The module init_pkcs11 loaded: its absolute path (a byte string as the file system has
 * it), and what its C_GetInfo says: manufacturer and description (UTF-8, padding removed)
 * and library version (major * 256 + minor). TW_CRYPTOKI_NOT_INITIALIZED while no module
 * is loaded. */
#define TW_MODULE_PATH_SIZE 4096
TARNWICK_API int32_t module_get_info(char *path /* 4096 */, char *manufacturer /* 33 */,
                                     char *description /* 33 */, int32_t *libraryVersion);

#ifdef __cplusplus
}
#endif

#endif /* USBKEY_TARNWICK_H */
