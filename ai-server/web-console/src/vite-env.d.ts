/// <reference types="vite/client" />

declare const __TAVRIN_WEB_SITE__: string;
declare const __TAVRIN_CONTACT__: string;
declare const __TAVRIN_ACME_TERMS__: string;

declare module "virtual:third-party-licenses" {
  const packages: {
    name: string;
    version: string;
    ecosystem: "npm" | "debian";
    license: string;
    repository: string;
    notices: { name: string; text: string }[];
  }[];
  export default packages;
}
