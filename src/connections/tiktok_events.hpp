// TikTok events: the walk that finds follows in Euler Stream's messages, whatever their shape.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// The follower names in one decoded message, in the order found; an empty name is a follow
/// whose name could not be found. Values deeper than 12 levels are not looked at.
std::vector<std::string> tiktokFollows(const boost::json::value& message);

/// Whether an event object of a social kind is a follow.
bool isFollow(std::string_view kind, const boost::json::object& event);

/// The follower's name in an event object, searched down to 8 levels; empty when none.
std::string findName(const boost::json::object& event);

}  // namespace tolvane
