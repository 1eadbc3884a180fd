#pragma once
// The launch: one entity per worker dict, started in order, and the
// Dispatcher that keeps them and hands them to the entity class's monitor.
// The entity class is a type parameter: it is made from a worker dict and has
// a `start()`; Dispatcher::monitor needs a static `monitor` taking the list.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kel/errors.hpp"
#include "kel/value.hpp"

namespace kel {

// Makes and starts one entity per worker dict, each start finished before the
// next entity is made, and returns them in order. A worker that is not a map
// or a start that fails ends the launch with that error; the entities started
// before it are closed (their connections end with them).
template <typename Entity>
std::vector<Entity> kel_launcher(const List& workers) {
    std::vector<Entity> entities;
    entities.reserve(workers.size());
    for (const Value& worker : workers) {
        if (!worker.is_map()) throw TypeError(std::string("a worker must be a map, got ") + repr(worker));
        Entity entity(worker);
        entity.start();
        entities.push_back(std::move(entity));
    }
    return entities;
}

template <typename Entity>
class Dispatcher {
public:
    explicit Dispatcher(List workers_) : workers(std::move(workers_)) {}

    List workers;
    std::optional<std::vector<Entity>> workerEntityArray;  // empty until dispatch

    // Starts every worker (again, on a second call) and keeps the entities.
    void dispatch() {
        workerEntityArray.reset();  // a second launch ends the first one's connections
        workerEntityArray = kel_launcher<Entity>(workers);
    }
    // The entity class's monitor with the entities; throws std::logic_error before dispatch.
    void monitor() {
        if (!workerEntityArray) throw std::logic_error("monitor before dispatch: there are no entities");
        Entity::monitor(*workerEntityArray);
    }
};

}  // namespace kel
