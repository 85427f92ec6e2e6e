// The desktop's list of recently used files (recently-used.xbel): GTK's save dialog adds every file
// saved through it, so an exported chat, whose name comes from its first question, stays listed there
// after the chat itself is gone.
#pragma once
#include <filesystem>
#include <string>

namespace sw {

// The list's usual place: recently-used.xbel in the user's data folder.
std::filesystem::path recent_files_list();

// Drops this application's registration from every entry of the list at `list`; an entry no other
// application registered goes altogether. Best effort: a list that is missing or unreadable is left
// as it is. Answers how many entries went.
int forget_recent_files_of(const std::string& application, const std::filesystem::path& list);

// The same for the running application, under the name GTK registers it by.
int forget_own_recent_files();

}  // namespace sw
