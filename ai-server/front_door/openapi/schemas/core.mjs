// The error body every failing answer carries.
export default {
  Error: {
    type: "object",
    properties: {
      error: {
        type: "object",
        properties: {
          code: {
            type: "string",
            description:
              "Code de l’échec. ENGINE_STALLED (503) : le moteur n’a montré aucun progrès sur la requête pendant 90 secondes (aucun octet de sa réponse, aucun temps de processeur consommé ni fil en exécution dans son processus, aucun décodage ni requête en cours dans ses métriques ; une demande de métriques encore en attente ne compte ni pour ni contre ; le temps où un débogueur le tient ne compte pas), même si sa route de santé répond encore ; il est arrêté et la requête suivante démarre un nouveau moteur. ENGINE_PROCESS_NOT_ENDING (503) : un processus du moteur arrêté ne s’est pas terminé (un de ses fils retenu par le système) et la mémoire disponible ne permet pas d’en démarrer un autre à côté ; la vue de la tâche le nomme (engine_process) ; la requête suivante réessaie.",
          },
          message: { type: "string" },
          type: { type: "string" },
          canonical_url: { type: "string" },
          param: {
            type: "string",
            description:
              "Membre de la requête refusé, nommé comme le client l’a envoyé (top_k, tools[0].strict, input[2].role) ; message le reprend après le code.",
          },
          job: {
            type: "object",
            properties: { id: { type: "string" }, receipt: { type: "string" } },
            required: ["id", "receipt"],
            additionalProperties: false,
          },
          entry: {
            type: "object",
            description:
              "Refus d’un changement de stockage dû à une entrée sur disque (COMPONENT_STORAGE_CONFLICT, COMPONENT_UNMANAGED_FILES) : son chemin et le dossier où elle se trouve, dossier choisi ou dossier d’un composant installé.",
            properties: { path: { type: "string" }, folder: { type: "string" } },
            required: ["path", "folder"],
            additionalProperties: false,
          },
        },
        required: ["code"],
        additionalProperties: false,
      },
    },
    required: ["error"],
    additionalProperties: false,
  },
};
