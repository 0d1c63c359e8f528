/*
 * Sorts the paths into one group per default application, then launches each application once with
 * its group. A failure in either pass is logged and turns the answer false without stopping the
 * rest; an empty list answers true and launches nothing.
 */
#include "UDefaultOpener.h"

#include "UDebugManager.h"

#include <gio/gio.h>

#include <utility>

bool OpenWithDefaultApplications(const std::vector<std::string>& paths)
{
    bool all = true;
    // The applications in the order their first file came, each with its files in order.
    std::vector<std::pair<GAppInfo*, GList*>> groups;
    for (const std::string& path : paths) {
        gboolean uncertain = FALSE;
        // With no data passed, the type is guessed from the name alone and the file is not read.
        gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
        GAppInfo* application = type ? g_app_info_get_default_for_type(type, FALSE) : nullptr;
        if (!application) {
            DebugLog("OpenWithDefaultApplications - no application opens %s (%s)", path.c_str(), type ? type : "?");
            all = false;
            g_free(type);
            continue;
        }
        g_free(type);
        auto group = groups.begin();
        while (group != groups.end() && !g_app_info_equal(group->first, application))
            ++group;
        if (group == groups.end()) {
            groups.emplace_back(application, nullptr);
            group = groups.end() - 1;
        } else {
            // The group already holds a reference to this application, so the second one is
            // released.
            g_object_unref(application);
        }
        group->second = g_list_append(group->second, g_file_new_for_path(path.c_str()));
    }
    for (auto& [application, files] : groups) {
        GError* error = nullptr;
        if (!g_app_info_launch(application, files, nullptr, &error)) {
            DebugLog("OpenWithDefaultApplications - %s did not start: %s", g_app_info_get_name(application),
                     error ? error->message : "no reason given");
            all = false;
        }
        if (error)
            g_error_free(error);
        // Releases the list and its files whether or not the launch succeeded.
        g_list_free_full(files, g_object_unref);
        g_object_unref(application);
    }
    return all;
}
