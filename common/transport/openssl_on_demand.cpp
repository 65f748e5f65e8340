// OpenSSL's functions as the agent calls them, each forwarding to the library
// opened on first use (common/lazy_library.hpp): only a TLS connection or a
// certificate needs OpenSSL, and loading it costs every command more than the rest
// of its start-up (digests come from common/digest.hpp). Linked into the executable in place of libssl and libcrypto; a
// function the agent starts to use needs its line here (the link fails without).

#include "common/lazy_library.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace {
// constinit makes this object constant-initialized, so it is ready before any dynamic initializer
// could call one of the forwarding functions below, whatever order static objects are set up in.
// The file name pins the OpenSSL 3 ABI: some signatures forwarded here, such as X509_NAME_hash_ex
// with its OSSL_LIB_CTX argument and SSL_CTX_set_options taking and returning uint64_t, exist only
// from that major version on.
constinit qvx::lazy_library libssl{"libssl.so.3"};
// The ERR_, BIO_, X509_, OBJ_, OPENSSL_sk_ and CRYPTO_ functions forward through this object.
// TLS_client_method, OPENSSL_init_ssl, the SSL_ and SSL_CTX_ functions and ERR_load_SSL_strings go
// through libssl instead.
constinit qvx::lazy_library libcrypto{"libcrypto.so.3"};
}  // namespace

// clang-format off
QVX_LAZY_FUNCTION(libssl, const SSL_METHOD*, TLS_client_method, (void), ())
QVX_LAZY_FUNCTION(libssl, int, OPENSSL_init_ssl, (uint64_t opts, const OPENSSL_INIT_SETTINGS* settings), (opts, settings))
QVX_LAZY_FUNCTION(libssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
QVX_LAZY_FUNCTION(libssl, void, SSL_CTX_free, (SSL_CTX* ctx), (ctx))
QVX_LAZY_FUNCTION(libssl, long, SSL_CTX_ctrl, (SSL_CTX* ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
QVX_LAZY_FUNCTION(libssl, uint64_t, SSL_CTX_set_options, (SSL_CTX* ctx, uint64_t op), (ctx, op))
QVX_LAZY_FUNCTION(libssl, int, SSL_CTX_set_ciphersuites, (SSL_CTX* ctx, const char* str), (ctx, str))
QVX_LAZY_FUNCTION(libssl, STACK_OF(SSL_CIPHER)*, SSL_CTX_get_ciphers, (const SSL_CTX* ctx), (ctx))
QVX_LAZY_FUNCTION(libssl, const char*, SSL_CIPHER_get_name, (const SSL_CIPHER* c), (c))
QVX_LAZY_FUNCTION(libcrypto, int, OPENSSL_sk_num, (const OPENSSL_STACK* st), (st))
QVX_LAZY_FUNCTION(libcrypto, void*, OPENSSL_sk_value, (const OPENSSL_STACK* st, int i), (st, i))
QVX_LAZY_FUNCTION(libssl, void, SSL_CTX_set_verify, (SSL_CTX* ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb))
QVX_LAZY_FUNCTION(libssl, X509_VERIFY_PARAM*, SSL_CTX_get0_param, (SSL_CTX* ctx), (ctx))
QVX_LAZY_FUNCTION(libssl, X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))
QVX_LAZY_FUNCTION(libssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX* ctx), (ctx))
QVX_LAZY_FUNCTION(libssl, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX* ctx, void* u), (ctx, u))
QVX_LAZY_FUNCTION(libssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))
QVX_LAZY_FUNCTION(libssl, int, SSL_CTX_set_ex_data, (SSL_CTX* ctx, int idx, void* data), (ctx, idx, data))
QVX_LAZY_FUNCTION(libssl, SSL*, SSL_new, (SSL_CTX* ctx), (ctx))
QVX_LAZY_FUNCTION(libssl, void, SSL_free, (SSL* ssl), (ssl))
QVX_LAZY_FUNCTION(libssl, long, SSL_ctrl, (SSL* ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
QVX_LAZY_FUNCTION(libssl, void, SSL_set_bio, (SSL* s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
QVX_LAZY_FUNCTION(libssl, int, SSL_set1_host, (SSL* s, const char* hostname), (s, hostname))
QVX_LAZY_FUNCTION(libssl, X509_VERIFY_PARAM*, SSL_get0_param, (SSL* ssl), (ssl))
QVX_LAZY_FUNCTION(libssl, void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
QVX_LAZY_FUNCTION(libssl, int, SSL_set_ex_data, (SSL* ssl, int idx, void* data), (ssl, idx, data))
QVX_LAZY_FUNCTION(libssl, int, SSL_connect, (SSL* ssl), (ssl))
QVX_LAZY_FUNCTION(libssl, int, SSL_accept, (SSL* ssl), (ssl))
QVX_LAZY_FUNCTION(libssl, int, SSL_read, (SSL* ssl, void* buf, int num), (ssl, buf, num))
QVX_LAZY_FUNCTION(libssl, int, SSL_write, (SSL* ssl, const void* buf, int num), (ssl, buf, num))
QVX_LAZY_FUNCTION(libssl, int, SSL_shutdown, (SSL* s), (s))
QVX_LAZY_FUNCTION(libssl, void, SSL_set_connect_state, (SSL* s), (s))
QVX_LAZY_FUNCTION(libssl, void, SSL_set_accept_state, (SSL* s), (s))
QVX_LAZY_FUNCTION(libssl, int, SSL_do_handshake, (SSL* s), (s))
QVX_LAZY_FUNCTION(libssl, int, SSL_read_ex, (SSL* ssl, void* buf, size_t num, size_t* readbytes), (ssl, buf, num, readbytes))
QVX_LAZY_FUNCTION(libssl, int, SSL_write_ex, (SSL* s, const void* buf, size_t num, size_t* written), (s, buf, num, written))
QVX_LAZY_FUNCTION(libssl, int, SSL_has_pending, (const SSL* s), (s))
QVX_LAZY_FUNCTION(libssl, void, SSL_set_read_ahead, (SSL* s, int yes), (s, yes))
QVX_LAZY_FUNCTION(libssl, int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
QVX_LAZY_FUNCTION(libssl, int, SSL_get_shutdown, (const SSL* ssl), (ssl))
QVX_LAZY_FUNCTION(libssl, long, SSL_get_verify_result, (const SSL* ssl), (ssl))

QVX_LAZY_FUNCTION(libcrypto, const BIO_METHOD*, BIO_s_mem, (void), ())
QVX_LAZY_FUNCTION(libcrypto, BIO*, BIO_new, (const BIO_METHOD* type), (type))
QVX_LAZY_FUNCTION(libcrypto, int, BIO_new_bio_pair, (BIO** bio1, size_t writebuf1, BIO** bio2, size_t writebuf2), (bio1, writebuf1, bio2, writebuf2))
QVX_LAZY_FUNCTION(libcrypto, int, BIO_free, (BIO* a), (a))
QVX_LAZY_FUNCTION(libcrypto, long, BIO_ctrl, (BIO* bp, int cmd, long larg, void* parg), (bp, cmd, larg, parg))
QVX_LAZY_FUNCTION(libcrypto, size_t, BIO_ctrl_pending, (BIO* b), (b))
QVX_LAZY_FUNCTION(libcrypto, int, BIO_read, (BIO* b, void* data, int dlen), (b, data, dlen))
QVX_LAZY_FUNCTION(libcrypto, int, BIO_write, (BIO* b, const void* data, int dlen), (b, data, dlen))
QVX_LAZY_FUNCTION(libcrypto, int, BIO_get_new_index, (void), ())
QVX_LAZY_FUNCTION(libcrypto, BIO_METHOD*, BIO_meth_new, (int type, const char* name), (type, name))
QVX_LAZY_FUNCTION(libcrypto, int, BIO_meth_set_create, (BIO_METHOD* biom, int (*create)(BIO*)), (biom, create))
QVX_LAZY_FUNCTION(libcrypto, int, BIO_meth_set_ctrl, (BIO_METHOD* biom, long (*ctrl)(BIO*, int, long, void*)), (biom, ctrl))
QVX_LAZY_FUNCTION(libcrypto, int, BIO_meth_set_write_ex, (BIO_METHOD* biom, int (*bwrite)(BIO*, const char*, size_t, size_t*)), (biom, bwrite))
QVX_LAZY_FUNCTION(libcrypto, int, BIO_meth_set_read_ex, (BIO_METHOD* biom, int (*bread)(BIO*, char*, size_t, size_t*)),
                  (biom, bread))
QVX_LAZY_FUNCTION(libcrypto, void, BIO_set_flags, (BIO* b, int flags), (b, flags))
QVX_LAZY_FUNCTION(libcrypto, void, BIO_clear_flags, (BIO* b, int flags), (b, flags))
QVX_LAZY_FUNCTION(libcrypto, void*, BIO_get_data, (BIO* a), (a))
QVX_LAZY_FUNCTION(libcrypto, void, BIO_set_data, (BIO* a, void* ptr), (a, ptr))
QVX_LAZY_FUNCTION(libcrypto, void, BIO_set_init, (BIO* a, int init), (a, init))
QVX_LAZY_FUNCTION(libcrypto, void, ERR_clear_error, (void), ())
QVX_LAZY_FUNCTION(libcrypto, unsigned long, ERR_get_error, (void), ())
QVX_LAZY_FUNCTION(libcrypto, unsigned long, ERR_peek_error, (void), ())
QVX_LAZY_FUNCTION(libcrypto, const char*, ERR_lib_error_string, (unsigned long e), (e))
QVX_LAZY_FUNCTION(libcrypto, const char*, ERR_reason_error_string, (unsigned long e), (e))
QVX_LAZY_FUNCTION(libcrypto, int, OBJ_obj2txt, (char* buf, int buf_len, const ASN1_OBJECT* a, int no_name), (buf, buf_len, a, no_name))
QVX_LAZY_FUNCTION(libcrypto, X509*, d2i_X509, (X509** a, const unsigned char** in, long len), (a, in, len))
QVX_LAZY_FUNCTION(libcrypto, void, X509_free, (X509* a), (a))
QVX_LAZY_FUNCTION(libcrypto, X509_NAME*, X509_get_issuer_name, (const X509* a), (a))
QVX_LAZY_FUNCTION(libcrypto, X509_NAME*, X509_get_subject_name, (const X509* a), (a))
QVX_LAZY_FUNCTION(libcrypto, void, X509_get0_signature, (const ASN1_BIT_STRING** psig, const X509_ALGOR** palg, const X509* x), (psig, palg, x))
QVX_LAZY_FUNCTION(libcrypto, void, X509_ALGOR_get0, (const ASN1_OBJECT** paobj, int* pptype, const void** ppval, const X509_ALGOR* algor), (paobj, pptype, ppval, algor))
QVX_LAZY_FUNCTION(libcrypto, int, X509_NAME_print_ex, (BIO* out, const X509_NAME* nm, int indent, unsigned long flags), (out, nm, indent, flags))
QVX_LAZY_FUNCTION(libcrypto, int, X509_STORE_add_cert, (X509_STORE* ctx, X509* x), (ctx, x))
QVX_LAZY_FUNCTION(libcrypto, int, X509_VERIFY_PARAM_set_flags, (X509_VERIFY_PARAM* param, unsigned long flags), (param, flags))
QVX_LAZY_FUNCTION(libcrypto, int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM* param, const char* ipasc), (param, ipasc))
QVX_LAZY_FUNCTION(libcrypto, const char*, X509_verify_cert_error_string, (long n), (n))
QVX_LAZY_FUNCTION(libcrypto, const char*, X509_get_default_cert_file, (void), ())
QVX_LAZY_FUNCTION(libcrypto, const char*, X509_get_default_cert_file_env, (void), ())
QVX_LAZY_FUNCTION(libcrypto, unsigned long, X509_NAME_hash_ex, (const X509_NAME* x, OSSL_LIB_CTX* libctx, const char* propq, int* ok), (x, libctx, propq, ok))
QVX_LAZY_FUNCTION(libcrypto, int, X509_NAME_cmp, (const X509_NAME* a, const X509_NAME* b), (a, b))
QVX_LAZY_FUNCTION(libcrypto, int, CRYPTO_get_ex_new_index, (int class_index, long argl, void* argp, CRYPTO_EX_new* new_func, CRYPTO_EX_dup* dup_func, CRYPTO_EX_free* free_func), (class_index, argl, argp, new_func, dup_func, free_func))
QVX_LAZY_FUNCTION(libcrypto, int, X509_STORE_set_ex_data, (X509_STORE* ctx, int idx, void* data), (ctx, idx, data))
QVX_LAZY_FUNCTION(libcrypto, void*, X509_STORE_get_ex_data, (const X509_STORE* ctx, int idx), (ctx, idx))
QVX_LAZY_FUNCTION(libcrypto, void, X509_STORE_set_get_issuer, (X509_STORE* ctx, X509_STORE_CTX_get_issuer_fn get_issuer), (ctx, get_issuer))
QVX_LAZY_FUNCTION(libcrypto, void, X509_STORE_set_lookup_certs, (X509_STORE* ctx, X509_STORE_CTX_lookup_certs_fn lookup_certs), (ctx, lookup_certs))
QVX_LAZY_FUNCTION(libcrypto, X509_STORE*, X509_STORE_CTX_get0_store, (const X509_STORE_CTX* ctx), (ctx))
QVX_LAZY_FUNCTION(libcrypto, int, X509_STORE_CTX_get1_issuer, (X509** issuer, X509_STORE_CTX* ctx, X509* x), (issuer, ctx, x))
QVX_LAZY_FUNCTION(libcrypto, STACK_OF(X509)*, X509_STORE_CTX_get1_certs, (X509_STORE_CTX* st, const X509_NAME* nm), (st, nm))
QVX_LAZY_FUNCTION(libcrypto, int, ERR_set_mark, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_pop_to_mark, (void), ())
// The error texts, loaded when an error is about to be shown (load_tls_error_texts).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
QVX_LAZY_FUNCTION(libssl, int, ERR_load_SSL_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_ERR_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_X509_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_X509V3_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_ASN1_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_EVP_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_PEM_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_BIO_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_BUF_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_CRYPTO_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_BN_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_EC_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_RSA_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_OBJ_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_RAND_strings, (void), ())
QVX_LAZY_FUNCTION(libcrypto, int, ERR_load_CONF_strings, (void), ())
#pragma GCC diagnostic pop
// clang-format on
