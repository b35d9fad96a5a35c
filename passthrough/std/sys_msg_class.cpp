/*
 * Writes text and colour changes to a FILE, either at once on the calling thread or, when delayed
 * is set, through a queue that one output thread drains. In delayed mode the *_from_thread methods
 * wrap a call in a request, push_sys_msg_param queues it and wakes the thread, and
 * output_thread_loop pops it and hands it to output, push_color or pop_color, which call the
 * virtual writers. Colours are tracked twice: g_colors follows what has been written, while the
 * colors stack follows what delayed callers have asked for.
 */
#include "passthrough/std/sys_msg_class.h"

#include "passthrough/std/buffer.h"

#include <cstdarg>
#include <new>

namespace BrimlowStd {

std::atomic<bool> g_sys_msg_on{true};
std::atomic<bool> g_sys_err_on{true};
std::atomic<bool> g_sys_dbg_on{false};
_COLORS g_colors{"\033[39m", "\033[49m"};

// Constructed in this order and destroyed in the reverse one, so the output
// thread runs before main and ends after everything queued was written.
std::mutex g_mutex_msg;
std::unique_ptr<CSysMsg> gptrSysMsg{new CSysMsg()};
std::mutex g_mutex_time;

bool CSysMsgParam_Output::operator==(const CSysMsgParam& other) const
{
    // A request of another kind makes the cast yield null and so compares unequal. Texts are
    // compared by address: two requests holding separate copies of "abc" differ.
    const auto* o = dynamic_cast<const CSysMsgParam_Output*>(&other);
    return o != nullptr && o->type == type && o->file == file && o->text == text;
}

void CSysMsgParam_Output::Clear()
{
    type = Info;
    file = nullptr;
    text = nullptr;
}

bool CSysMsgParam_PushColor::operator==(const CSysMsgParam& other) const
{
    const auto* o = dynamic_cast<const CSysMsgParam_PushColor*>(&other);
    return o != nullptr && o->type == type && o->file == file && o->fg == fg && o->bg == bg;
}

void CSysMsgParam_PushColor::Clear()
{
    type = Info;
    file = nullptr;
    fg = "";
    bg = "";
}

bool CSysMsgParam_PopColor::operator==(const CSysMsgParam& other) const
{
    const auto* o = dynamic_cast<const CSysMsgParam_PopColor*>(&other);
    return o != nullptr && o->type == type && o->file == file && o->colors.fg == colors.fg
        && o->colors.bg == colors.bg;
}

void CSysMsgParam_PopColor::Clear()
{
    type = Info;
    file = nullptr;
    colors = _COLORS{nullptr, nullptr};
}

CSysMsg::CSysMsg() : output_rsc(&CSysMsg::output_thread, this)
{
    {
        std::lock_guard<std::mutex> lock(output_mutex);
        colors += g_colors;
    }
    // output_thread blocks in WaitForActivated until this call, so the colour stack has its bottom
    // entry before the thread starts its loop.
    output_rsc.Activate();
}

CSysMsg::~CSysMsg()
{
    {
        // The output thread tests quit under queue_mutex: setting it there
        // means the thread either sees it or is already waiting for the
        // notification below.
        std::lock_guard<std::mutex> lock(queue_mutex);
        output_rsc.quit.store(true, std::memory_order_release);
    }
    output_rsc.worker_cv.notify_all();
    output_rsc.Quit(false);
    // Requests queued after the thread ended are dropped with their texts.
    for (auto& request : queue) {
        // CSysMsgParam_Output has no destructor that frees its text, so it is deleted here; colour
        // requests own nothing.
        if (auto* out = dynamic_cast<CSysMsgParam_Output*>(request.get())) {
            delete out->text;
            out->text = nullptr;
        }
    }
}

void CSysMsg::Output(ESysMsgType /*type*/, FILE* file, const std::string& text)
{
    std::fputs(text.c_str(), file);
}

void CSysMsg::PushColor(ESysMsgType /*type*/, FILE* file, const char* fg, const char* bg)
{
    g_colors = _COLORS{fg, bg};
    std::fputs(fg, file);
    std::fputs(bg, file);
}

void CSysMsg::PopColor(ESysMsgType /*type*/, FILE* file, const _COLORS& restore)
{
    g_colors = restore;
    std::fputs(restore.fg, file);
    std::fputs(restore.bg, file);
}

void CSysMsg::FPutS(ESysMsgType type, const char* text, FILE* file)
{
    // Either branch builds a std::string from text, so null is not allowed. In delayed mode the
    // caller may reuse its buffer as soon as this returns.
    if (delayed.load()) {
        output_from_thread(type, file, text);
    } else {
        Output(type, file, text);
    }
}

void CSysMsg::FPutC(ESysMsgType type, int c, FILE* file)
{
    const char text[2] = {static_cast<char>(c), '\0'};
    FPutS(type, text, file);
}

// Formats twice: the first pass only measures, the second fills a buffer of that size. For "%d"
// with 1234, n is 4 and the buffer gets 5 bytes, the last for the terminator.
void CSysMsg::FPrintF(ESysMsgType type, FILE* file, const char* format, ...)
{
    const bool is_delayed = delayed.load();
    va_list args;
    va_start(args, format);
    va_list measure;
    // vsnprintf consumes its va_list, so measuring works on a copy and args stays fresh for the
    // second pass.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
        va_end(args);
        return;
    }
    CBuffer buffer(static_cast<unsigned long>(n) + 1);
    auto* p = static_cast<char*>(buffer.data.get(true));
    std::vsnprintf(p, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    if (is_delayed) {
        output_from_thread(type, file, p);
    } else {
        Output(type, file, p);
    }
}

// Direct mode takes the previous colours from g_colors. In delayed mode g_colors may lag behind
// queued requests, so the answer comes from the top of the stack instead.
_COLORS CSysMsg::PushColor(ESysMsgType type, const char* fg, const char* bg, FILE* file)
{
    if (!delayed.load()) {
        std::lock_guard<std::mutex> lock(output_mutex);
        const _COLORS previous = g_colors;
        PushColor(type, file, fg, bg);
        return previous;
    }
    const _COLORS previous = push_color_setting(fg, bg, file);
    push_color_from_thread(type, file, fg, bg);
    return previous;
}

void CSysMsg::PopColor(ESysMsgType type, const _COLORS& restore, FILE* file)
{
    if (!delayed.load()) {
        std::lock_guard<std::mutex> lock(output_mutex);
        PopColor(type, file, restore);
        return;
    }
    // The colours come from the stack here, not from restore, so callers must pair their delayed
    // pushes and pops.
    pop_color_from_thread(type, file, pop_color_setting());
}

void CSysMsg::Flush()
{
    {
        // Quick exit for an empty queue. The inner scope must release the mutex before it is
        // locked again below, since std::mutex is not recursive.
        std::unique_lock<std::mutex> lock(queue_mutex, std::try_to_lock);
        if (lock.owns_lock() && queue.empty()) {
            return;
        }
    }
    std::unique_lock<std::mutex> lock(queue_mutex);
    // A writer whose output thread has ended would otherwise wait forever.
    output_rsc.WaitUntil(lock, [this] { return queue.empty() || output_rsc.exited.load(); });
}

void CSysMsg::output_from_thread(ESysMsgType type, FILE* file, const std::string& text)
{
    std::unique_ptr<CSysMsgParam> request;
    try {
        request = std::make_unique<CSysMsgParam_Output>(type, file, new std::string(text));
    } catch (const std::bad_alloc&) {
        return;
    }
    push_sys_msg_param(request);
}

void CSysMsg::push_color_from_thread(ESysMsgType type, FILE* file, const char* fg, const char* bg)
{
    std::unique_ptr<CSysMsgParam> request;
    try {
        // Stores the bare pointers, so fg and bg must stay valid until the output thread has
        // written them; string literals do.
        request = std::make_unique<CSysMsgParam_PushColor>(type, file, fg, bg);
    } catch (const std::bad_alloc&) {
        return;
    }
    push_sys_msg_param(request);
}

void CSysMsg::pop_color_from_thread(ESysMsgType type, FILE* file, const _COLORS& restore)
{
    std::unique_ptr<CSysMsgParam> request;
    try {
        request = std::make_unique<CSysMsgParam_PopColor>(type, file, restore);
    } catch (const std::bad_alloc&) {
        return;
    }
    push_sys_msg_param(request);
}

// With D as the bottom pair, pushing A returns D and pushing B returns A; the pops then give A, D
// and, with only the bottom left, D again.
_COLORS CSysMsg::push_color_setting(const char* fg, const char* bg, FILE* /*file*/)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    const _COLORS top = colors.back();
    colors += _COLORS{fg, bg};
    return top;
}

_COLORS CSysMsg::pop_color_setting()
{
    std::lock_guard<std::mutex> lock(output_mutex);
    // The bottom entry is the default pair; it is never removed, so a pop
    // with nothing pushed restores the defaults.
    if (colors.size() > 1) {
        // The stack is lifo, so this removes the last entry even when an equal pair lies deeper.
        colors -= colors.back();
    }
    return colors.back();
}

void CSysMsg::output(ESysMsgType type, FILE* file, const std::string& text)
{
    // An override of Output may throw; swallowing that here lets the output thread go on to the
    // next request.
    try {
        std::lock_guard<std::mutex> lock(output_mutex);
        Output(type, file, text);
    } catch (...) {
    }
}

void CSysMsg::push_color(ESysMsgType type, FILE* file, const char* fg, const char* bg)
{
    try {
        std::lock_guard<std::mutex> lock(output_mutex);
        PushColor(type, file, fg, bg);
    } catch (...) {
    }
}

void CSysMsg::pop_color(ESysMsgType type, FILE* file, const _COLORS& restore)
{
    try {
        std::lock_guard<std::mutex> lock(output_mutex);
        PopColor(type, file, restore);
    } catch (...) {
    }
}

void CSysMsg::push_sys_msg_param(std::unique_ptr<CSysMsgParam>& request)
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        try {
            queue += std::shared_ptr<CSysMsgParam>(std::move(request));
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    // Called after queue_mutex is released, so the woken thread can take it.
    output_rsc.WakeUp();
}

bool CSysMsg::pop_sys_msg_param(std::shared_ptr<CSysMsgParam>* out)
{
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (queue.empty()) {
        return false;
    }
    *out = queue.front();
    // Shared pointers compare by object and a request is queued once, so exactly the front entry
    // goes; *out keeps it alive.
    queue -= *out;
    return true;
}

void CSysMsg::output_thread()
{
    try {
        output_rsc.WaitForActivated();
        while (!output_rsc.quit.load(std::memory_order_acquire)) {
            output_thread_loop();
        }
        // Requests queued between the last pass and the quit are written too.
        output_thread_loop();
    } catch (...) {
    }
    // Reached after an exception as well, because Flush relies on exited to stop waiting once this
    // thread has ended.
    output_rsc.Exit();
}

void CSysMsg::output_thread_loop()
{
    {
        std::unique_lock<std::mutex> lock(queue_mutex);
        output_rsc.WaitFor(lock, [this] { return !queue.empty(); });
    }
    // Takes one request at a time and leaves queue_mutex free during the write, so other threads
    // can go on queueing.
    for (;;) {
        std::shared_ptr<CSysMsgParam> request;
        if (!pop_sys_msg_param(&request)) {
            // The queue was found empty, which is the condition callers in Flush wait for.
            output_rsc.WakeUp();
            return;
        }
        if (auto* out = dynamic_cast<CSysMsgParam_Output*>(request.get())) {
            if (out->text != nullptr) {
                output(out->type, out->file, *out->text);
            }
            delete out->text;
            out->text = nullptr;
        } else if (auto* push = dynamic_cast<CSysMsgParam_PushColor*>(request.get())) {
            push_color(push->type, push->file, push->fg, push->bg);
        } else if (auto* pop = dynamic_cast<CSysMsgParam_PopColor*>(request.get())) {
            pop_color(pop->type, pop->file, pop->colors);
        }
    }
}

}  // namespace BrimlowStd
