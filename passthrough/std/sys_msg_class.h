#pragma once
// The process's single message writer.
//
// Direct mode (default): a text is written at once on the calling thread.
// Delayed mode: the caller queues a request and the output thread writes the
// requests in order. The writer also keeps the terminal's current colours
// and, in delayed mode, a stack of colour settings.
//
// Thread model: any thread may write. In delayed mode the request queue,
// guarded by `queue_mutex`, is the only shared state on a writer's path; the
// output thread writes each request with `output_mutex` held. No operation
// holds both mutexes at once.

#include "passthrough/std/containers.h"
#include "passthrough/std/std_thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

enum ESysMsgType : std::int32_t {
    Info = 0,
    Error = 1,
    Debug = 2,
};

// A pair of static terminal control texts; not owned.
struct _COLORS {
    const char* fg;
    const char* bg;
};

// Equal when both texts are equal as strings.
inline bool operator==(const _COLORS& a, const _COLORS& b)
{
    return std::strcmp(a.fg, b.fg) == 0 && std::strcmp(a.bg, b.bg) == 0;
}

namespace BrimlowStd {

class CSysMsg;

extern std::atomic<bool> g_sys_msg_on;  // information messages printed; initially true
extern std::atomic<bool> g_sys_err_on;  // error messages printed; initially true
extern std::atomic<bool> g_sys_dbg_on;  // debug messages printed; initially false
extern std::mutex g_mutex_msg;          // held while the flags change together
extern std::mutex g_mutex_time;         // held around local-time conversion
extern _COLORS g_colors;                // colours in effect, as last written
extern std::unique_ptr<CSysMsg> gptrSysMsg;

class CSysMsgParam {
public:
    CSysMsgParam(ESysMsgType t, FILE* f) : type(t), file(f) {}
    virtual ~CSysMsgParam() = default;
    virtual bool operator==(const CSysMsgParam& other) const = 0;
    virtual bool operator!=(const CSysMsgParam& other) const { return !(*this == other); }
    virtual void Clear() = 0;

    ESysMsgType type;
    FILE* file;
};

class CSysMsgParam_Output : public CSysMsgParam {
public:
    CSysMsgParam_Output(ESysMsgType t, FILE* f, std::string* s) : CSysMsgParam(t, f), text(s) {}
    bool operator==(const CSysMsgParam& other) const override;
    void Clear() override;

    std::string* text;  // heap copy; freed by the output thread once written
};

class CSysMsgParam_PushColor : public CSysMsgParam {
public:
    CSysMsgParam_PushColor(ESysMsgType t, FILE* f, const char* fg_text, const char* bg_text)
        : CSysMsgParam(t, f), fg(fg_text), bg(bg_text)
    {
    }
    bool operator==(const CSysMsgParam& other) const override;
    void Clear() override;

    const char* fg;
    const char* bg;
};

class CSysMsgParam_PopColor : public CSysMsgParam {
public:
    CSysMsgParam_PopColor(ESysMsgType t, FILE* f, const _COLORS& c) : CSysMsgParam(t, f), colors(c) {}
    bool operator==(const CSysMsgParam& other) const override;
    void Clear() override;

    _COLORS colors;
};

class CSysMsg {
public:
    CSysMsg();
    CSysMsg(const CSysMsg&) = delete;
    CSysMsg& operator=(const CSysMsg&) = delete;
    // Lets the output thread write what is still queued, then joins it.
    virtual ~CSysMsg();

    // Writing operations a derived class may redirect. `type` is unused.
    virtual void Output(ESysMsgType type, FILE* file, const std::string& text);
    virtual void PushColor(ESysMsgType type, FILE* file, const char* fg, const char* bg);
    virtual void PopColor(ESysMsgType type, FILE* file, const _COLORS& colors);

    void FPutS(ESysMsgType type, const char* text, FILE* file);
    void FPutC(ESysMsgType type, int c, FILE* file);
    // printf-style; no length limit. Callers pass constant formats.
    void FPrintF(ESysMsgType type, FILE* file, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // Returns the colours to restore later with PopColor.
    _COLORS PushColor(ESysMsgType type, const char* fg, const char* bg, FILE* file);
    void PopColor(ESysMsgType type, const _COLORS& colors, FILE* file);
    // Returns once the request queue is empty (or the output thread ended).
    void Flush();

    void output_from_thread(ESysMsgType type, FILE* file, const std::string& text);
    void push_color_from_thread(ESysMsgType type, FILE* file, const char* fg, const char* bg);
    void pop_color_from_thread(ESysMsgType type, FILE* file, const _COLORS& colors);
    _COLORS push_color_setting(const char* fg, const char* bg, FILE* file);
    _COLORS pop_color_setting();
    void output(ESysMsgType type, FILE* file, const std::string& text);
    void push_color(ESysMsgType type, FILE* file, const char* fg, const char* bg);
    void pop_color(ESysMsgType type, FILE* file, const _COLORS& colors);
    void push_sys_msg_param(std::unique_ptr<CSysMsgParam>& request);
    bool pop_sys_msg_param(std::shared_ptr<CSysMsgParam>* out);
    void output_thread();
    void output_thread_loop();

    std::atomic<bool> delayed{false};
    std_deque<std::shared_ptr<CSysMsgParam>> queue;  // guarded by queue_mutex
    std::mutex queue_mutex;
    std_deque<_COLORS> colors{false, true};  // lifo; guarded by output_mutex
    std::mutex output_mutex;
    CThreadRsc output_rsc;
};

}  // namespace BrimlowStd
