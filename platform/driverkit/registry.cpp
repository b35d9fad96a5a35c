/*
 * Provides the base behaviour that driver objects inherit, along with the clock and delay helpers
 * drivers use. Registry entries carry an id, a name, properties and a parent link, each entry
 * guarding its own data with its own mutex. Services add a provider that Start records and free
 * releases, and most of their other hooks are plain defaults. User clients receive external calls,
 * whose argument shapes are checked against a dispatch entry before the target function runs.
 */
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "platform/driverkit/driverkit.h"
#include "platform/log/log.h"

namespace platform::driverkit {

namespace {

// Atomic so that entries built on different threads get distinct ids. The first id already lies
// above the 32-bit range.
std::atomic<std::uint64_t> gNextRegistryId{0x100000001ull};

const platform::log::Log& log()
{
    static const platform::log::Log instance("zir.driverkit", "runtime");
    return instance;
}

}  // namespace

// Gives the usual hexadecimal bus:device.function form: bus 3, device 0, function 1 becomes
// "03:00.1".
std::string toString(const PciAddress& address)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%02x:%02x.%x", address.bus, address.device, address.function);
    return text;
}

void sleepMs(std::uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Spins instead of sleeping, because a sleep can overshoot a microsecond wait by far. It occupies
// the CPU throughout, so longer waits belong in sleepMs.
void delayUs(std::uint32_t microseconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

// The steady clock's epoch is unspecified, so only differences between two values mean anything.
// Wall-clock changes don't affect it.
std::uint64_t monotonicNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// ---------------------------------------------------------------------------
// RegistryEntry

RegistryEntry::RegistryEntry() : registryId_(gNextRegistryId.fetch_add(1)) {}

RegistryEntry::~RegistryEntry() = default;

// A name set with setName wins. Otherwise the name comes from the object's dynamic type, so a
// platform::driverkit::PciDevice reports "PciDevice".
std::string RegistryEntry::getName() const
{
    {
        std::lock_guard lock(mutex_);
        if (!name_.empty()) {
            return name_;
        }
    }
    // The class name, as the registry names an object by default.
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // If demangling fails, the raw type name is used. The text is copied into the string here,
    // before the buffer is released below.
    std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
    // __cxa_demangle allocates its result with malloc, so it is released with free; free accepts
    // the null pointer of a failed call.
    std::free(demangled);
    const auto colon = name.rfind("::");
    if (colon != std::string::npos) {
        name = name.substr(colon + 2);
    }
    return name;
}

void RegistryEntry::setName(std::string name)
{
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

// The nearest entry wins: this entry's own value hides one of the same name higher up. The climb
// recurses through the parents and ends at an entry without one, so parent links must not form a
// cycle.
std::optional<PropertyValue> RegistryEntry::copyProperty(std::string_view name, bool searchParents) const
{
    std::shared_ptr<RegistryEntry> next;
    {
        std::lock_guard lock(mutex_);
        const auto found = properties_.find(name);
        if (found != properties_.end()) {
            return found->second;
        }
        // The parent is taken under the lock but searched after it is released, so two entries'
        // mutexes are never held at once and the shared pointer keeps the parent alive meanwhile.
        next = parent_;
    }
    if (searchParents && next) {
        return next->copyProperty(name, true);
    }
    return std::nullopt;
}

void RegistryEntry::setProperty(std::string name, PropertyValue value)
{
    std::lock_guard lock(mutex_);
    properties_[std::move(name)] = std::move(value);
}

std::shared_ptr<RegistryEntry> RegistryEntry::parent() const
{
    std::lock_guard lock(mutex_);
    return parent_;
}

void RegistryEntry::setParent(std::shared_ptr<RegistryEntry> parent)
{
    std::lock_guard lock(mutex_);
    parent_ = std::move(parent);
}

// ---------------------------------------------------------------------------
// Service

Service::Service() = default;
Service::~Service() = default;

bool Service::init()
{
    return true;
}

// An override has to call this, or otherwise provider() has nothing to return.
kern_return_t Service::Start(const std::shared_ptr<Service>& provider)
{
    std::lock_guard lock(serviceMutex_);
    provider_ = provider;
    return kIOReturnSuccess;
}

// Leaves the provider in place, so it remains reachable until free drops it.
kern_return_t Service::Stop(const std::shared_ptr<Service>&)
{
    return kIOReturnSuccess;
}

void Service::free()
{
    std::lock_guard lock(serviceMutex_);
    provider_.reset();
}

// By default a service offers no user client; one that does overrides this.
kern_return_t Service::NewUserClient(std::uint32_t, std::shared_ptr<UserClient>*)
{
    return kIOReturnUnsupported;
}

kern_return_t Service::RegisterService()
{
    registered_ = true;
    return kIOReturnSuccess;
}

bool Service::isRegistered() const
{
    return registered_;
}

std::shared_ptr<Service> Service::provider() const
{
    std::lock_guard lock(serviceMutex_);
    return provider_;
}

bool Service::isTerminating() const
{
    return terminating_;
}

// ---------------------------------------------------------------------------
// UserClient

UserClient::UserClient() = default;
UserClient::~UserClient() = default;

// Validates the call's shape, then runs the function. With checkScalarInputCount 2, a call passing
// 3 scalars gets kIOReturnBadArgument and the function is never entered.
kern_return_t UserClient::ExternalMethod(std::uint64_t, MethodArguments* arguments, const MethodDispatch* dispatch,
                                         UserClient* target, void* reference)
{
    if (dispatch == nullptr || dispatch->function == nullptr) {
        return kIOReturnUnsupported;
    }
    if (arguments == nullptr) {
        return kIOReturnBadArgument;
    }
    // kMethodVariableSize switches off the check for that one field, leaving the function to
    // validate the size itself.
    auto sizeMatches = [](std::uint32_t check, std::size_t actual) {
        return check == kMethodVariableSize || check == actual;
    };
    // A completion must be present exactly when the entry expects one. A null structure input
    // counts as length 0, whatever size the caller stated.
    if (dispatch->checkCompletionExists != static_cast<bool>(arguments->completion) ||
        !sizeMatches(dispatch->checkScalarInputCount, arguments->scalarInputCount) ||
        !sizeMatches(dispatch->checkStructureInputSize,
                     arguments->structureInput != nullptr ? arguments->structureInputSize : 0) ||
        !sizeMatches(dispatch->checkScalarOutputCount, arguments->scalarOutputCount) ||
        !sizeMatches(dispatch->checkStructureOutputSize, arguments->structureOutputMaximumSize)) {
        return kIOReturnBadArgument;
    }
    // Without an explicit target the call goes to this client.
    const kern_return_t status = dispatch->function(target != nullptr ? target : this, reference, arguments);
    // This can only be checked afterwards, since the function produces the output. Oversized
    // output is dropped and kIOReturnOverrun replaces the function's own status, but whatever else
    // the function did stays done.
    if (arguments->structureOutput && arguments->structureOutput->size() > arguments->structureOutputMaximumSize) {
        log().write(platform::log::Type::Error, "external method " + std::to_string(arguments->selector) +
                                                     " produced more output than the caller takes");
        arguments->structureOutput.reset();
        return kIOReturnOverrun;
    }
    return status;
}

kern_return_t UserClient::CopyClientMemoryForType(std::uint64_t, std::uint64_t*, std::shared_ptr<MemoryDescriptor>*)
{
    return kIOReturnUnsupported;
}

kern_return_t UserClient::HoldClientMemoryForMapping(std::shared_ptr<MemoryDescriptor>*)
{
    return kIOReturnSuccess;
}

// A null action means there is nobody to notify. The result of send is dropped on purpose, as the
// caller gets no status back.
void UserClient::AsyncCompletion(const std::shared_ptr<CompletionAction>& action, IOReturn status,
                                 const std::uint64_t* args, std::uint32_t count)
{
    if (action) {
        (void)action->send(status, args, count);
    }
}

}  // namespace platform::driverkit
