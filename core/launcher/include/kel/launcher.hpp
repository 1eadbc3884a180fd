#pragma once
// kel_launcher: worker command lines started on remote hosts over SSH, their
// output relayed to standard output.
//
//   auto entities = kel::kel_launcher<kel::RemoteWorkEntity>(workers);
//   kel::RemoteWorkEntity::monitor(entities);            // never returns
// or
//   kel::Dispatcher<kel::RemoteWorkEntity> d(workers);
//   d.dispatch();
//   d.monitor();
#include "kel/launcher/command_line.hpp"
#include "kel/launcher/connect_settings.hpp"
#include "kel/launcher/dispatcher.hpp"
#include "kel/launcher/relay.hpp"
#include "kel/launcher/remote_work_entity.hpp"
#include "kel/launcher/ssh_client.hpp"
#include "kel/launcher/utf8_stream.hpp"
