#!/usr/bin/env bash
# Lays out a llama-server build and a GGUF model in a server's data directory,
# as an installation leaves them, for a build without a catalog service:
#   add-model.sh --data-dir DIR --engine EXECUTABLE --model FILE.gguf [--id ID] [--name NAME] [--context N]
#                [--capabilities LIST] [--projector FILE.gguf] [--replace]
#   add-model.sh --from-hub OWNER/NAME[:QUANT] [--port N]
#                installs a model of the public model hub, and its engine, through the server running on this
#                machine (its port, 32180 by default), as the console's Catalog page does; QUANT (Q4_K_M, Q8_0,
#                ...) picks one of the repository's files
# The id defaults to the file's name without .gguf, the name to the id, the
# context (the most tokens the model is run with) to the one the file's header
# names, the capabilities (a comma-separated subset of text, tools,
# json_schema and vision) to what the header's chat template shows (tools
# when it takes them) and vision with a projector. --replace lays
# the engine and model out in place of the model installed with that id. Run
# it as the account that owns the data directory. The server it runs is the
# one beside it (the package's) or the checkout's build; TAVRIN_AI_SERVER
# names another.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="Usage: $0 --data-dir DIR --engine EXECUTABLE --model FILE.gguf [--id ID] [--name NAME] [--context N] [--capabilities LIST] [--projector FILE.gguf] [--replace]
       $0 --from-hub OWNER/NAME[:QUANT] [--port N]"
help() {
  cat <<HELP
$usage

Lays out a llama-server build and a GGUF model in a server's data directory, as an
installation leaves them; the server serves the model from its next start.

  --data-dir DIR         the server's data directory, which the server has started on once
                         (the package's is /var/lib/Tavrin/AI-Server). Run this as the account
                         that owns it: for the package, runuser -u tavrin-ai-server -- $0 ...
  --engine EXECUTABLE    a llama-server build of llama.cpp's release b6393 or later: older ones
                         refuse the server's command line. Copied beside the server's engines; a
                         second model from the same executable shares its copy.
  --model FILE.gguf      the model's weights, a GGUF file; copied into the server's models folder.
  --id ID                the model's id, which requests name as their "model": 1 to 128 letters,
                         digits, dots, hyphens and underscores. By default the file's name
                         without .gguf.
  --name NAME            the name the console shows; by default the id.
  --context N            the context the model runs with, in tokens, from 512 to 262144. By
                         default the one the GGUF header says it was trained with (at most
                         262144); a header that cannot be read needs this option.
  --capabilities LIST    what the model can do, a comma-separated subset of: text (chat, and text
                         files in the chat program), tools (function calling), json_schema
                         (structured output) and vision (images; needs --projector). By default
                         what the GGUF header's chat template shows, as the catalog reads it for a
                         model of the hub: text, tools when the template takes them, and vision
                         with --projector. The server refuses requests for more than the model lists.
  --projector FILE.gguf  the projector of a model with vision, a GGUF file.
  --replace              lays the engine and model out in place of the model installed with this
                         id, as one change; refused while a server runs on the data directory.
  --from-hub OWNER/NAME[:QUANT]
                         installs a model of the public model hub, and its engine, through the
                         server running on this machine, as the console's Catalog page does;
                         QUANT (Q4_K_M, Q8_0, ...) picks one of the repository's files. Needs none
                         of the options above.
  --port N               with --from-hub: the port of the running server (by default 32180).
  --help, -h             shows this help.

The server it runs is the one beside it (the package's) or the checkout's build;
TAVRIN_AI_SERVER names another. README.md, "Run a model", gives every step.
HELP
}
data='' engine='' model='' id='' name='' context='' capabilities='' projector='' action=add hub='' port=''
while (($#)); do
  if [[ $1 == --help || $1 == -h ]]; then
    help
    exit 0
  fi
  if [[ $1 == --replace ]]; then
    action=replace
    shift
    continue
  fi
  (($# >= 2)) || { echo "$usage" >&2; exit 2; }
  case $1 in
    --data-dir) data=$2 ;;
    --engine) engine=$2 ;;
    --model) model=$2 ;;
    --id) id=$2 ;;
    --name) name=$2 ;;
    --context) context=$2 ;;
    --capabilities) capabilities=$2 ;;
    --projector) projector=$2 ;;
    --from-hub) hub=$2 ;;
    --port) port=$2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift 2
done
[[ -n $hub || -n $data && -n $engine && -n $model ]] || { echo "$usage" >&2; exit 2; }
if [[ -z $id ]]; then
  id=$(basename -- "$model")
  id=${id%.[gG][gG][uU][fF]}
fi
name=${name:-$id}

packaged=false
if [[ -n ${TAVRIN_AI_SERVER:-} ]]; then
  server=$TAVRIN_AI_SERVER
elif [[ -x $here/tavrin-ai-server ]]; then
  server=$here/tavrin-ai-server
  packaged=true
else
  server=$(cd "$here/.." && pwd)/build/ai-server/tavrin-ai-server
fi
[[ -x $server ]] || { echo "There is no built server at $server: build it with scripts/start.sh first." >&2; exit 1; }
# The running server installs it, and says what it does.
[[ -z $hub ]] || exec "$server" --from-hub "$hub" ${port:+"$port"}

refuse() { echo "$1" >&2; exit 1; }
status=0
answer=$("$server" --add-model "$data" "$engine" "$model" "$id" "$name" "$context" "$capabilities" "$projector" "$action" 2>&1) ||
  status=$?
if ((status != 0)); then
  case $answer in
    INVALID_COMPONENT_ID) refuse "\"$id\" is not a valid model id: give one of 1 to 128 letters, digits, dots, hyphens and underscores with --id." ;;
    INVALID_NAME) refuse "The name must be UTF-8 text of 1 to 256 bytes." ;;
    INVALID_CONTEXT) refuse "The context must be a whole number of tokens from 512 to 262144, not \"$context\"." ;;
    MODEL_UNREADABLE) refuse "$model is not a file this account can read." ;;
    MODEL_NOT_GGUF) refuse "$model is not a GGUF file: it does not begin with the bytes GGUF." ;;
    MODEL_HEADER_UNREADABLE) refuse "The GGUF header of $model cannot be read for the context it was trained with: give the context with --context." ;;
    MODEL_HEADER_TOO_LONG) refuse "The GGUF header of $model holds more than the server reads of a header: give the context with --context." ;;
    MODEL_CONTEXT_TOO_SMALL) refuse "The header of $model names a context below 512 tokens, the least the server runs a model with." ;;
    INVALID_CAPABILITY) refuse "The capabilities must be a comma-separated list of text, tools, json_schema and vision, not \"$capabilities\"." ;;
    VISION_WITHOUT_PROJECTOR) refuse "A model with vision needs its projector file: give it with --projector FILE.gguf." ;;
    PROJECTOR_WITHOUT_VISION) refuse "A projector is for a model with vision: add vision to --capabilities, or leave the projector out." ;;
    PROJECTOR_UNREADABLE) refuse "$projector is not a file this account can read." ;;
    PROJECTOR_NOT_GGUF) refuse "$projector is not a GGUF file: it does not begin with the bytes GGUF." ;;
    SERVER_RUNNING) refuse "A server runs on $data and holds the model's files: stop it, run this again, then start it." ;;
    STORAGE_CORRUPT) refuse "A state file in $data cannot be read, and the model was left as it was: start the server on it to see which." ;;
    ENGINE_NOT_EXECUTABLE) refuse "$engine is not an executable file that this account can run." ;;
    DATA_DIRECTORY_MISSING) refuse "There is no server data directory at $data: start the server on it once, then run this again." ;;
    DATA_DIRECTORY_FOREIGN) refuse "The data directory $data belongs to another account: run this as that account (for the package: runuser -u tavrin-ai-server -- $0 ...)." ;;
    COMPONENT_STORAGE_BUSY) refuse "The server's components are being moved to another folder: start the server to finish the move, then run this again." ;;
    ALREADY_INSTALLED) refuse "A model with the id \"$id\" is already installed in $data: choose another id with --id, or give --replace to change it." ;;
    ENGINE_ALREADY_INSTALLED) refuse "The engine folder for $engine is taken by a component that is not this executable: remove it from $data/engines first." ;;
    STORAGE_SPACE_EXHAUSTED) refuse "There is not enough free space beside $data for a copy of the engine and the model." ;;
    *) refuse "The model could not be added: the server answered ${answer:-nothing} (exit status $status)." ;;
  esac
fi

# One word of the answer: "engine=E" gives E.
word() {
  local rest=${answer#*" $1="}
  echo "${rest%% *}"
}
engine_id=$(word engine)
reused=$(word engine_reused)
tokens=$(word context)
running=${answer##*server=}
if [[ $(word replaced) == yes ]]; then
  laid="The model \"$id\" is laid out in $data in place of the one installed with that id"
else
  laid="The model \"$id\" is laid out in $data"
fi
if [[ $reused == yes ]]; then
  echo "$laid, on the engine $engine_id already installed from the same executable."
else
  echo "$laid, on the new engine $engine_id."
fi
offers=$(word capabilities)
case $(word capabilities_from) in
  template) found=", read from its chat template (--capabilities sets them)" ;;
  unreadable) found=": its chat template could not be read (--capabilities sets them)" ;;
  *) found='' ;;
esac
echo "It runs with a context of $tokens tokens and offers ${offers//,/, }$found."
if $packaged; then
  restart='systemctl restart TavrinAIServer (or, without systemd, stop the server and start it again)'
else
  restart='stop it (Ctrl-C) and run scripts/start.sh again'
fi
case $running in
  running) echo "A server runs on this data directory and reads its models when it starts: $restart." ;;
  stopped) echo "The server serves it from its next start." ;;
  *) echo "A server reads its models when it starts: if one runs on this data directory, $restart." ;;
esac
