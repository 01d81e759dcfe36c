#include "backlog/model.h"

namespace orvane::backlog {

std::string_view toString(Status status) {
  switch (status) {
    case Status::Todo:
      return "todo";
    case Status::Doing:
      return "doing";
    case Status::Review:
      return "review";
    case Status::Done:
      return "done";
  }
  return "todo";
}

std::string_view toString(Priority priority) {
  switch (priority) {
    case Priority::Low:
      return "low";
    case Priority::Medium:
      return "medium";
    case Priority::High:
      return "high";
  }
  return "low";
}

}  // namespace orvane::backlog
