/*
 * The handle layer and the stream-id tables driven from several threads by a
 * C program that links only qvn, against the cards of $ZIR_ROOT. Checks that
 * every refusal returns its code, that concurrent creators never share an
 * id, and that selects, NMOS locks, selection switches and deletes on one
 * id from different threads end each other with the documented results.
 *
 * Exit status: 0 when every check held, else 1 (each failed check printed).
 */

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "streaming/core/api/qvn_stream_api.h"

/* handleWorker numbers its handles base + i, and the bases lie 1000 apart, so 64 handles per
   thread keep the ranges apart: 1000 to 1063, 2000 to 2063 and so on. The index also goes into an
   8-bit field there, so a count above 256 would wrap. */
enum { kThreads = 4, kHandlesPerThread = 64 };

/* Written only under g_report while threads run. main reads it without the lock, after each thread
   has been joined. */
static int g_failures;
static pthread_mutex_t g_report = PTHREAD_MUTEX_INITIALIZER;

/* Only ok decides. got and expected are just printed, so callers with a compound condition pass
   whatever helps the reader, or zeros. A failure is counted and the run goes on, so code after a
   check must still cope with the bad value. */
static void check(int ok, const char* what, unsigned long got, unsigned long expected)
{
    if (ok) {
        return;
    }
    pthread_mutex_lock(&g_report);
    ++g_failures;
    fprintf(stderr, "FAILED: %s: got 0x%lx, expected 0x%lx\n", what, got, expected);
    pthread_mutex_unlock(&g_report);
}

/* The call runs once, into got_, and its source text becomes the label of the failure. The
   expected argument is expanded twice and must therefore have no side effects. The do/while makes
   the macro one statement, so it also fits into an unbraced if. */
#define EXPECT_CODE(call, expected)                                                         \
    do {                                                                                    \
        const qvn_result_t got_ = (call);                                                   \
        check(got_ == (qvn_result_t)(expected), #call, (unsigned long)got_, (unsigned long)(expected)); \
    } while (0)

/* ---- refusals of a closed library and of wrong ids and states */

static void refusals(void)
{
    /* The calls run while the table is initialised, and C leaves the order of those initialisers
       open. No row may therefore depend on what another one did, and the loop below only compares
       results already stored. */
    struct {
        const char* what;
        qvn_result_t got;
        qvn_result_t expected;
    } table[] = {
        {"create_with_id 0", qvn_create_with_id(0, QVN_IO_SEND, QVN_MEDIA_ANC), QVN_ERR_BAD_ID},
        {"create_with_id 513", qvn_create_with_id(513, QVN_IO_SEND, QVN_MEDIA_ANC), QVN_ERR_BAD_ID},
        {"delete a free id", qvn_delete(17), QVN_ERR_BAD_ID},
        {"start a free id", qvn_start(17), QVN_ERR_BAD_ID},
        {"read select on a free id", qvn_read_select(17, NULL, NULL, 0, 0, NULL), QVN_ERR_BAD_ID},
        {"nmos lock on a free id", qvn_nmos_conf_lock(17), QVN_ERR_BAD_ID},
        {"write pointer", qvn_get_write_ptr(), QVN_ERR_NOT_SUPPORTED},
        {"start a null handle", qvn_start_v1(NULL), QVN_ERR_BAD_ID},
        {"stop a null handle", qvn_stop_v1(NULL), QVN_ERR_BAD_ID},
        {"delete a null handle", qvn_delete_v1(NULL), QVN_ERR_BAD_ID},
        {"null dev conf", qvn_set_dev_conf(NULL, NULL), QVN_SUCCESS},
        {"open twice", qvn_open_v1(NULL), QVN_ERR_ALREADY_OPEN},
        {"multiview id 9", qvn_mview_start(9), QVN_ERR_BAD_ID},
        {"multiview null handle", qvn_mview_start_v1(NULL), QVN_ERR_BAD_ID},
    };
    size_t i;
    for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
        check(table[i].got == table[i].expected, table[i].what, table[i].got, table[i].expected);
    }

    int id = -1;
    EXPECT_CODE(qvn_create(&id, QVN_IO_RECEIVE, QVN_MEDIA_ANC), QVN_SUCCESS);
    /* An id in use is reported as a full table, not as a bad id, even when the direction asked for
       differs. */
    EXPECT_CODE(qvn_create_with_id(id, QVN_IO_SEND, QVN_MEDIA_ANC), QVN_ERR_TABLE_FULL);
    /* Nothing has locked this id or taken a read pointer, so there is nothing to give back, and
       these three calls are refused for their state. */
    EXPECT_CODE(qvn_nmos_conf_unlock(id), QVN_ERR_WRONG_STATE);
    EXPECT_CODE(qvn_nmos_app_init_unlock(id), QVN_ERR_WRONG_STATE);
    EXPECT_CODE(qvn_free_read_ptr(id), QVN_ERR_WRONG_STATE);
    /* Selection was never switched on for this id, so the select ends at once with its own code
       although the id is valid. */
    EXPECT_CODE(qvn_read_select(id, NULL, NULL, 0, 0, NULL), QVN_ERR_SELECT_ENDED);
    /* creators() later expects to get every id, so an id left over here would make its total come
       out short. */
    EXPECT_CODE(qvn_delete(id), QVN_SUCCESS);

    qvn_handle_t h = NULL;
    EXPECT_CODE(qvn_create_v1(1, &h, (qvn_io_type_t)2, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, NULL, NULL, false),
                QVN_ERR_BAD_ARGUMENT);
    /* The same call as before except for the direction, which shows that the value 2 alone caused
       the refusal. */
    EXPECT_CODE(qvn_create_v1(1, &h, QVN_IO_SEND, QVN_MEDIA_VIDEO, QVN_MEMORY_HOST, NULL, NULL, false), QVN_SUCCESS);
    /* The handle is valid but has had no media configuration, so it has no stream to stop or
       start. That gives the same code as a null handle, while deleting it still works. */
    EXPECT_CODE(qvn_stop_v1(h), QVN_ERR_BAD_ID);
    EXPECT_CODE(qvn_start_v1(h), QVN_ERR_BAD_ID);
    EXPECT_CODE(qvn_delete_v1(h), QVN_SUCCESS);
}

/* ---- concurrent creators */

struct Creator {
    /* Room for the whole id range, because one thread may win every id before the others get to
       run. */
    int ids[QVN_STREAM_ID_MAX];
    int count;
};

/* Takes ids until the table refuses. Several of these run at once and share only the library's
   table; each one records its ids in its own struct Creator. */
static void* createUntilFull(void* arg)
{
    struct Creator* c = (struct Creator*)arg;
    int id = -1;
    c->count = 0;
    while (qvn_create(&id, QVN_IO_RECEIVE, QVN_MEDIA_AUDIO) == QVN_SUCCESS) {
        c->ids[c->count++] = id;
    }
    /* id still held the last id handed out, so -1 shows that the refusal itself wrote to it. Both
       sides are widened from -1 in the same way and compare equal in the printout. */
    check(id == -1, "a refused create writes -1", (unsigned long)id, (unsigned long)-1);
    return NULL;
}

/* Each thread gives back just the ids it was handed, so no id is deleted twice and each delete
   must succeed, even with the other threads deleting at the same time. */
static void* deleteAll(void* arg)
{
    struct Creator* c = (struct Creator*)arg;
    int i;
    for (i = 0; i < c->count; ++i) {
        EXPECT_CODE(qvn_delete(c->ids[i]), QVN_SUCCESS);
    }
    return NULL;
}

static void creators(void)
{
    static struct Creator created[kThreads];
    pthread_t threads[kThreads];
    /* Indexed by the id itself. Ids start at 1, so slot 0 stays unused and the array needs one
       more element than there are ids. */
    unsigned char seen[QVN_STREAM_ID_MAX + 1];
    int t, i, total = 0;
    memset(seen, 0, sizeof seen);
    for (t = 0; t < kThreads; ++t) {
        pthread_create(&threads[t], NULL, createUntilFull, &created[t]);
    }
    /* The joins must come before the results are read, since the lists and counts in created carry
       no lock. */
    for (t = 0; t < kThreads; ++t) {
        pthread_join(threads[t], NULL);
    }
    for (t = 0; t < kThreads; ++t) {
        for (i = 0; i < created[t].count; ++i) {
            const int id = created[t].ids[i];
            /* The range test stands before the lookup so that a wrong id never indexes outside
               seen. */
            check(id >= 1 && id <= QVN_STREAM_ID_MAX && !seen[id], "an id handed out once", (unsigned long)id, 0);
            /* check does not stop the run, so the range has to be tested again before the write. */
            if (id >= 1 && id <= QVN_STREAM_ID_MAX) {
                seen[id] = 1;
            }
            ++total;
        }
    }
    /* total counts every successful create. With no duplicate and no id out of range, reaching
       QVN_STREAM_ID_MAX means that each id was handed out exactly once. */
    check(total == QVN_STREAM_ID_MAX, "every id handed out", (unsigned long)total, QVN_STREAM_ID_MAX);
    for (t = 0; t < kThreads; ++t) {
        pthread_create(&threads[t], NULL, deleteAll, &created[t]);
    }
    for (t = 0; t < kThreads; ++t) {
        pthread_join(threads[t], NULL);
    }
    int id = -1;
    EXPECT_CODE(qvn_create(&id, QVN_IO_SEND, QVN_MEDIA_ANC), QVN_SUCCESS);
    check(id == 1, "the lowest id comes back first", (unsigned long)id, 1);
    EXPECT_CODE(qvn_delete(id), QVN_SUCCESS);
}

/* ---- handles made, configured and read back on several threads */

static void* handleWorker(void* arg)
{
    /* Points into the bases array of handles(), which stays alive until the threads are joined. */
    const unsigned base = *(const unsigned*)arg;
    int i;
    for (i = 0; i < kHandlesPerThread; ++i) {
        qvn_handle_t h = NULL;
        const qvn_cpu_affinity_t cpu = {{-1, -1}};
        const qvn_allocation_t allocation = {{4, 4, 0, 0}};
        EXPECT_CODE(qvn_create_v1(base + (unsigned)i, &h, QVN_IO_RECEIVE, QVN_MEDIA_AUDIO, QVN_MEMORY_HOST, &cpu,
                                  &allocation, false),
                    QVN_SUCCESS);
        qvn_sys_conf_t sys;
        memset(&sys, 0, sizeof sys);
        /* The stored values change with each handle, so a record left from the previous one would
           be noticed. Going up to 63, they fit the 8-bit field. */
        sys.device_flag = (uint8_t)i;
        qvn_dev_conf_t dev;
        memset(&dev, 0, sizeof dev);
        dev.divide_count = (uint32_t)i;
        qvn_dbg_conf_t dbg;
        memset(&dbg, 0, sizeof dbg);
        /* None of these setters needs a stream: the handle has had no media configuration and
           keeps the records itself. */
        EXPECT_CODE(qvn_set_sys_conf(h, &sys), QVN_SUCCESS);
        EXPECT_CODE(qvn_set_dev_conf(h, &dev), QVN_SUCCESS);
        EXPECT_CODE(qvn_set_dbg_conf(h, &dbg), QVN_SUCCESS);
        EXPECT_CODE(qvn_set_mbit_divide_mode(h, base), QVN_SUCCESS);
        EXPECT_CODE(qvn_set_audio_block_time(h, 8), QVN_SUCCESS);
        qvn_sys_conf_t sysBack;
        qvn_dev_conf_t devBack;
        /* The start values differ from the expected ones, so a getter that reports success without
           writing its result fails the check below. */
        uint32_t mode = 0, block = 0;
        bool started = true;
        EXPECT_CODE(qvn_get_sys_conf(h, &sysBack), QVN_SUCCESS);
        EXPECT_CODE(qvn_get_dev_conf(h, &devBack), QVN_SUCCESS);
        EXPECT_CODE(qvn_get_mbit_divide_mode(h, &mode), QVN_SUCCESS);
        EXPECT_CODE(qvn_get_audio_block_time(h, &block), QVN_SUCCESS);
        EXPECT_CODE(qvn_is_started_v1(h, &started), QVN_SUCCESS);
        /* mode is compared with the thread's own base, 1000 to 4000, which would show settings
           mixed up between handles of different threads. */
        check(sysBack.device_flag == (uint8_t)i && devBack.divide_count == (uint32_t)i && mode == base && block == 8 &&
                  !started,
              "records read back as stored", 0, 0);
        EXPECT_CODE(qvn_delete_v1(h), QVN_SUCCESS);
    }
    return NULL;
}

static void handles(void)
{
    pthread_t threads[kThreads];
    unsigned bases[kThreads];
    int t;
    for (t = 0; t < kThreads; ++t) {
        /* Each thread gets its own element. A pointer to the loop variable would change under a
           thread that has already started. */
        bases[t] = 1000u * (unsigned)(t + 1);
        pthread_create(&threads[t], NULL, handleWorker, &bases[t]);
    }
    for (t = 0; t < kThreads; ++t) {
        pthread_join(threads[t], NULL);
    }
}

/* ---- one id, a selecting thread and a controlling thread */

struct Selector {
    int id;
    qvn_result_t result;
};

/* Returns only once something ends the select, so a release that does not work shows up as a join
   that never finishes. */
static void* selectOnce(void* arg)
{
    struct Selector* s = (struct Selector*)arg;
    s->result = qvn_read_select(s->id, NULL, NULL, -1, 0, NULL);
    return NULL;
}

/* Borrows struct Selector for its id and result. The call waits while the application's
   initialisation lock is held. */
static void* confLockTaker(void* arg)
{
    struct Selector* s = (struct Selector*)arg;
    s->result = qvn_nmos_conf_lock(s->id);
    return NULL;
}

static void selectsAndLocks(void)
{
    /* A select without a time limit on an id that never starts ends only
     * when something releases it. Each release below gives the same result
     * whichever thread comes first. */
    struct {
        const char* what;
        int release; /* 0 NMOS configuration lock, 1 selection off, 2 delete */
        qvn_result_t expected;
    } table[] = {
        {"select released by the configuration lock", 0, QVN_ERR_NMOS_PENDING},
        {"select released by switching selection off", 1, QVN_ERR_SELECT_ENDED},
        {"select released by deleting the id", 2, QVN_ERR_BAD_ID},
    };
    /* One id serves all the rows, so the row that deletes it must stay last, and nothing is left
       to delete after the loop. */
    struct Selector s;
    pthread_t thread;
    size_t i;
    memset(&s, 0, sizeof s);
    EXPECT_CODE(qvn_create(&s.id, QVN_IO_RECEIVE, QVN_MEDIA_ANC), QVN_SUCCESS);
    for (i = 0; i < sizeof table / sizeof table[0]; ++i) {
        /* The id has no stream yet: the handle layer refuses the switch,
         * and the id keeps it for its selects all the same. */
        EXPECT_CODE(qvn_enable_select(s.id, true), QVN_ERR_BAD_ID);
        s.result = 0;
        pthread_create(&thread, NULL, selectOnce, &s);
        switch (table[i].release) {
        case 0:
            /* If the selecting thread arrives only after the unlock, it still gets the pending
               code, because the reconfiguration stays reported until it is acknowledged. A second
               lock is refused at once instead of waiting. */
            EXPECT_CODE(qvn_nmos_conf_lock(s.id), QVN_SUCCESS);
            EXPECT_CODE(qvn_nmos_conf_lock(s.id), QVN_ERR_WRONG_STATE);
            EXPECT_CODE(qvn_nmos_conf_unlock(s.id), QVN_SUCCESS);
            break;
        case 1:
            /* The switch is kept although the call is refused. A select that starts late finds
               selection off and ends with the same code. */
            EXPECT_CODE(qvn_enable_select(s.id, false), QVN_ERR_BAD_ID);
            break;
        default:
            EXPECT_CODE(qvn_delete(s.id), QVN_SUCCESS);
            break;
        }
        pthread_join(thread, NULL);
        check(s.result == table[i].expected, table[i].what, s.result, table[i].expected);
        if (table[i].release == 0) {
            /* Until acknowledged, the reconfiguration is reported. */
            EXPECT_CODE(qvn_read(s.id, NULL, NULL, NULL, NULL, NULL), QVN_ERR_NMOS_PENDING);
            /* Without this acknowledgement the select of the next row would end with the pending
               code instead of its own. */
            EXPECT_CODE(qvn_clear_nmos_reconfig(s.id, NULL, NULL), QVN_SUCCESS);
        }
    }

    /* The application's initialisation lock keeps a controller waiting
     * until it is released; then the controller's lock is taken. */
    int id = -1;
    EXPECT_CODE(qvn_create(&id, QVN_IO_SEND, QVN_MEDIA_ANC), QVN_SUCCESS);
    EXPECT_CODE(qvn_nmos_app_init_lock(id), QVN_SUCCESS);
    EXPECT_CODE(qvn_nmos_app_init_lock(id), QVN_ERR_WRONG_STATE);
    struct Selector controller;
    controller.id = id;
    /* Set to something other than success, so that only the thread itself can make the check pass. */
    controller.result = 0xFFFFFFFFu;
    /* The thread may ask for the lock before or after the unlock below; its result is success
       either way. */
    pthread_create(&thread, NULL, confLockTaker, &controller);
    EXPECT_CODE(qvn_nmos_app_init_unlock(id), QVN_SUCCESS);
    pthread_join(thread, NULL);
    check(controller.result == QVN_SUCCESS, "controller lock after the application's", controller.result, 0);
    /* The controller thread has ended, but its lock still holds. The write reports it, whereas the
       select reports that selection was never switched on. */
    EXPECT_CODE(qvn_write(id, NULL, NULL, NULL), QVN_ERR_NMOS_PENDING);
    EXPECT_CODE(qvn_write_select(id, NULL, 0, NULL), QVN_ERR_SELECT_ENDED);
    /* Released from another thread than the one that took it: the lock belongs to the id, not to a
       thread. */
    EXPECT_CODE(qvn_nmos_conf_unlock(id), QVN_SUCCESS);
    EXPECT_CODE(qvn_clear_nmos_reconfig(id, NULL, NULL), QVN_SUCCESS);
    EXPECT_CODE(qvn_delete(id), QVN_SUCCESS);
}

int main(void)
{
    qvn_version_t version;
    qvn_get_version(&version);
    if (version.major != 3) {
        fprintf(stderr, "unexpected library version %u\n", version.major);
        return 1;
    }
    const qvn_result_t opened = qvn_open(NULL);
    if (opened != QVN_SUCCESS) {
        fprintf(stderr, "qvn_open: 0x%x\n", opened);
        return 1;
    }
    /* The order matters for creators(), which needs an empty id table. Each of these functions
       deletes what it created. */
    refusals();
    creators();
    handles();
    selectsAndLocks();
    EXPECT_CODE(qvn_close(), QVN_SUCCESS);
    /* The same call gave QVN_ERR_BAD_ID in refusals(); on a closed library the open check comes
       before the handle check. */
    EXPECT_CODE(qvn_start_v1(NULL), QVN_ERR_NOT_OPEN);
    if (g_failures != 0) {
        fprintf(stderr, "%d checks failed\n", g_failures);
        return 1;
    }
    printf("all checks held\n");
    return 0;
}
