/* Stands in for the 1C web-server extension in the agent's tests: it exports the
 * module symbol the 1C configuration loads, takes the descriptor directive, and
 * answers every request of the "1c-application" handler with the descriptor file,
 * so a test can see which publication the web server serves. */

#include "httpd.h"
#include "http_config.h"
#include "http_protocol.h"
#include "apr_file_io.h"
#include "apr_strings.h"

#include <string.h>

typedef struct {
    const char *descriptor;
} stand_in_config;

extern module AP_MODULE_DECLARE_DATA _1cws_module;

static void *create_config(apr_pool_t *pool, char *dir) {
    (void)dir;
    return apr_pcalloc(pool, sizeof(stand_in_config));
}

static void *merge_config(apr_pool_t *pool, void *base, void *add) {
    stand_in_config *merged = apr_pcalloc(pool, sizeof(stand_in_config));
    const stand_in_config *b = base, *a = add;
    merged->descriptor = a->descriptor ? a->descriptor : b->descriptor;
    return merged;
}

static const char *set_descriptor(cmd_parms *cmd, void *config, const char *path) {
    (void)cmd;
    ((stand_in_config *)config)->descriptor = path;
    return NULL;
}

static const command_rec commands[] = {
    AP_INIT_TAKE1("ManagedApplicationDescriptor", set_descriptor, NULL, ACCESS_CONF,
                  "the publication's descriptor file"),
    {NULL}};

static int serve_descriptor(request_rec *r) {
    if (!r->handler || strcmp(r->handler, "1c-application") != 0) return DECLINED;
    const stand_in_config *config = ap_get_module_config(r->per_dir_config, &_1cws_module);
    if (!config->descriptor) return HTTP_INTERNAL_SERVER_ERROR;
    apr_file_t *file;
    apr_finfo_t info;
    if (apr_file_open(&file, config->descriptor, APR_READ, 0, r->pool) != APR_SUCCESS) return HTTP_NOT_FOUND;
    if (apr_file_info_get(&info, APR_FINFO_SIZE, file) != APR_SUCCESS) return HTTP_INTERNAL_SERVER_ERROR;
    apr_size_t size = (apr_size_t)info.size;
    char *body = apr_palloc(r->pool, size + 1);
    apr_file_read_full(file, body, size, &size);
    apr_file_close(file);
    ap_set_content_type(r, "application/xml");
    ap_set_content_length(r, (apr_off_t)size);
    if (!r->header_only) ap_rwrite(body, (int)size, r);
    return OK;
}

static void register_hooks(apr_pool_t *pool) {
    (void)pool;
    ap_hook_handler(serve_descriptor, NULL, NULL, APR_HOOK_MIDDLE);
}

module AP_MODULE_DECLARE_DATA _1cws_module = {
    STANDARD20_MODULE_STUFF, create_config, merge_config, NULL, NULL, commands, register_hooks,
};
