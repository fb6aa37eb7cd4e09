// Service configuration tests: each body runs in a forked child with a
// private mount namespace in which /usr/vela/etc and /run are fresh tmpfs
// mounts, so the real layer paths are used without touching the host, and
// syslog is recorded.
#pragma once

#include <gtest/gtest.h>

#include <json-c/json.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/scoped.h"
#include "core/vlibc_list.h"
#include "servicecfg/vela_servicecfg.h"
#include "support/files.h"
#include "support/child_sandbox.h"

namespace vela::test {

struct JsonPutter {
    void operator()(json_object *pObj) const { json_object_put(pObj); }
};
using Json = std::unique_ptr<json_object, JsonPutter>;

inline Json ParseJson(const std::string &text)
{
    return Json(json_tokener_parse(text.c_str()));
}

inline std::string JsonText(json_object *pObj)
{
    return pObj == nullptr ? "(none)" : json_object_to_json_string_ext(pObj, JSON_C_TO_STRING_PLAIN);
}

// Equal JSON values; the text of both is shown when they differ.
inline ::testing::AssertionResult JsonEqual(json_object *pActual, const std::string &expected)
{
    Json want = ParseJson(expected);
    if (!want) {
        return ::testing::AssertionFailure() << "bad expected JSON: " << expected;
    }
    if (pActual != nullptr && json_object_equal(pActual, want.get())) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << JsonText(pActual) << ", want " << JsonText(want.get());
}

// A string list made of the given items.
class TestList : public vela::UniqueList {
public:
    explicit TestList(std::initializer_list<const char *> items = {})
    {
        for (const char *szItem : items) {
            VLIBCListAppend(address(), szItem);
        }
    }

    std::vector<std::string> Items() const
    {
        std::vector<std::string> items;
        for (int i = 0; i < count(); ++i) {
            items.push_back(VLIBCListGet(get(), i));
        }
        return items;
    }
};

inline std::string LayerPath(SERVICE_CFG_TYPE type, const std::string &service)
{
    static const char *const kDirs[] = {"/usr/vela/etc/velaservice.d", "/usr/vela/etc/velaservice.override",
                                        "/run/velaservice/service"};
    return std::string(kDirs[type]) + "/" + service + ".cfg";
}

inline void WriteLayer(SERVICE_CFG_TYPE type, const std::string &service, const std::string &text)
{
    std::string path = LayerPath(type, service);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(WriteFile(path, text)) << path;
}

// The value in a layer file, or NULL when it is missing or no JSON.
inline Json ReadLayer(SERVICE_CFG_TYPE type, const std::string &service)
{
    return Json(json_object_from_file(LayerPath(type, service).c_str()));
}

inline bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Names in a directory, sorted.
inline std::vector<std::string> DirNames(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the code under test sent to syslog, a call at a time. Built on the
// capture of the child sandbox, the one the other platform tests use.
class ServiceSyslog {
public:
    // In a private mount namespace: "" or why the capture cannot start.
    std::string Start()
    {
        if (mount("tmpfs", "/run", "tmpfs", 0, "size=64k") != 0) {
            return "tmpfs on /run";
        }
        return capture_.Start("/run");
    }

    // Messages logged since the last call, without their priority.
    std::vector<std::string> TakeTexts()
    {
        const std::vector<std::string> &lines = capture_.Lines();
        std::vector<std::string> texts;
        for (; taken_ < lines.size(); ++taken_) {
            const std::string &line = lines[taken_];
            const size_t end = line.find('>');
            texts.push_back(end == std::string::npos ? line : line.substr(end + 1));
        }
        return texts;
    }

private:
    SyslogCapture capture_;
    size_t taken_ = 0;
};

// Lines logged since the last call that contain `part`.
inline std::vector<std::string> Logged(ServiceSyslog &syslog, const std::string &part)
{
    std::vector<std::string> hits;
    for (std::string &line : syslog.TakeTexts()) {
        if (line.find(part) != std::string::npos) {
            hits.push_back(std::move(line));
        }
    }
    return hits;
}

// A base file that passes every rule.
inline constexpr const char kMinimalBase[] = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

// Mounts fresh tmpfs file systems at /usr/vela/etc and /run. Where the host
// has no /usr/vela/etc, /usr becomes an overlay whose upper layer lives in
// this namespace only, so the mount point can be made.
inline bool MountServiceLayers()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory("/usr/vela/etc", ec)) {
        if (mount("tmpfs", "/run", "tmpfs", 0, "size=1m") != 0 || !fs::create_directories("/run/usr/upper", ec) ||
            !fs::create_directories("/run/usr/work", ec) ||
            mount("overlay", "/usr", "overlay", 0, "lowerdir=/usr,upperdir=/run/usr/upper,workdir=/run/usr/work") != 0 ||
            !fs::create_directories("/usr/vela/etc", ec)) {
            return false;
        }
    }
    return mount("tmpfs", "/usr/vela/etc", "tmpfs", 0, "size=4m,mode=0755") == 0 &&
           mount("tmpfs", "/run", "tmpfs", 0, "size=4m,mode=0755") == 0;
}

// Runs body(syslog) with the layers on private tmpfs mounts.
template <typename Body>
void RunWithServiceLayers(Body body)
{
    RunInSandbox([&]() {
        ServiceSyslog syslog;
        const std::string why = syslog.Start();
        ASSERT_EQ(why, "") << "cannot record syslog";
        ASSERT_TRUE(MountServiceLayers()) << "cannot mount the layers' file systems";
        body(syslog);
    });
}

}  // namespace vela::test
