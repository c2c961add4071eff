/* The few libtracefs calls the kernel recorder makes, behind functions of
 * this file's own. libtracefs 1.6's header does not compile as C++ (an
 * inline function passes 0 for an enum), so where it is that old these are
 * compiled as C in tracefs_glue.c; where the header is fixed they are inline
 * functions over it, and the C file is not built. */
#ifndef TRACE_TRACEFS_GLUE_H
#define TRACE_TRACEFS_GLUE_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct tracefs_instance;
struct tracefs_cpu;

#if !defined(__cplusplus)
#include <tracefs.h>
#define SERVEUR_GLUE
#define SERVEUR_GLUE_IS(...) { __VA_ARGS__ }
#elif defined(SERVEUR_TRACEFS_HEADER_CXX)
#include <tracefs.h>
#define SERVEUR_GLUE static inline
#define SERVEUR_GLUE_IS(...) { __VA_ARGS__ }
#else
#define SERVEUR_GLUE
#define SERVEUR_GLUE_IS(...) ;
#endif

/* The tracing file system's path, mounting it where it is not mounted; NULL
 * when it cannot be mounted. */
SERVEUR_GLUE const char* serveur_tracefs_dir(void) SERVEUR_GLUE_IS(return tracefs_tracing_dir();)
/* An instance by name, made when missing (*made tells which), or NULL. */
SERVEUR_GLUE struct tracefs_instance* serveur_tracefs_create(const char* name, bool* made)
    SERVEUR_GLUE_IS(struct tracefs_instance* i = tracefs_instance_create(name);
                    *made = i && tracefs_instance_is_new(i); return i;)
SERVEUR_GLUE int serveur_tracefs_destroy(struct tracefs_instance* i) SERVEUR_GLUE_IS(return tracefs_instance_destroy(i);)
SERVEUR_GLUE void serveur_tracefs_free(struct tracefs_instance* i) SERVEUR_GLUE_IS(tracefs_instance_free(i);)
/* The names of the instances that match a regular expression (a list to
 * free with serveur_tracefs_list_free), or NULL. */
SERVEUR_GLUE char** serveur_tracefs_instances(const char* regex) SERVEUR_GLUE_IS(return tracefs_instances(regex);)
SERVEUR_GLUE void serveur_tracefs_list_free(char** list) SERVEUR_GLUE_IS(tracefs_list_free(list);)
SERVEUR_GLUE bool serveur_tracefs_event_exists(struct tracefs_instance* i, const char* sys, const char* event)
    SERVEUR_GLUE_IS(return tracefs_event_file_exists(i, sys, event, "format");)
SERVEUR_GLUE int serveur_tracefs_event_fork(struct tracefs_instance* i)
    SERVEUR_GLUE_IS(return tracefs_option_enable(i, TRACEFS_OPTION_EVENT_FORK);)
SERVEUR_GLUE int serveur_tracefs_on(struct tracefs_instance* i) SERVEUR_GLUE_IS(return tracefs_trace_on(i);)
SERVEUR_GLUE int serveur_tracefs_off(struct tracefs_instance* i) SERVEUR_GLUE_IS(return tracefs_trace_off(i);)
/* Writes or reads a file of the instance ("trace_clock", "set_event_pid",
 * "events/header_page"...); the text read is to free(). */
SERVEUR_GLUE int serveur_tracefs_write(struct tracefs_instance* i, const char* file, const char* text)
    SERVEUR_GLUE_IS(return tracefs_instance_file_write(i, file, text);)
SERVEUR_GLUE int serveur_tracefs_append(struct tracefs_instance* i, const char* file, const char* text)
    SERVEUR_GLUE_IS(return tracefs_instance_file_append(i, file, text);)
SERVEUR_GLUE char* serveur_tracefs_read(struct tracefs_instance* i, const char* file, int* size)
    SERVEUR_GLUE_IS(return tracefs_instance_file_read(i, file, size);)
/* Opens a file of the instance (flags as open's), or -1: an open file of an
 * instance keeps the kernel from removing it (rmdir answers EBUSY). */
SERVEUR_GLUE int serveur_tracefs_open(struct tracefs_instance* i, const char* file, int flags)
    SERVEUR_GLUE_IS(return tracefs_instance_file_open(i, file, flags);)
/* A CPU's raw ring buffer, read a sub-buffer (of `size` bytes) at a time
 * without waiting, through `fd`, its per_cpu/cpuN/trace_pipe_raw opened by
 * the caller: tracefs_cpu_open opens it without O_CLOEXEC, and every program
 * a run started would hold it, and the instance with it. The caller closes
 * the fd after serveur_tracefs_cpu_free. */
SERVEUR_GLUE struct tracefs_cpu* serveur_tracefs_cpu_of(int fd, int size)
    SERVEUR_GLUE_IS(return tracefs_cpu_alloc_fd(fd, size, true);)
SERVEUR_GLUE void serveur_tracefs_cpu_free(struct tracefs_cpu* c) SERVEUR_GLUE_IS(tracefs_cpu_free_fd(c);)
SERVEUR_GLUE int serveur_tracefs_cpu_size(struct tracefs_cpu* c) SERVEUR_GLUE_IS(return tracefs_cpu_read_size(c);)
SERVEUR_GLUE int serveur_tracefs_cpu_read(struct tracefs_cpu* c, void* buffer)
    SERVEUR_GLUE_IS(return tracefs_cpu_read(c, buffer, true);)
/* One whole sub-buffer, spliced out without waiting: none while the one the
 * kernel writes in is not full (as a plain read would copy out, padded to a
 * whole sub-buffer). */
SERVEUR_GLUE int serveur_tracefs_cpu_read_whole(struct tracefs_cpu* c, void* buffer)
    SERVEUR_GLUE_IS(return tracefs_cpu_buffered_read(c, buffer, true);)
SERVEUR_GLUE int serveur_tracefs_cpu_flush(struct tracefs_cpu* c, void* buffer)
    SERVEUR_GLUE_IS(return tracefs_cpu_flush(c, buffer);)

#undef SERVEUR_GLUE_IS
#undef SERVEUR_GLUE

#ifdef __cplusplus
}
#endif

#endif
