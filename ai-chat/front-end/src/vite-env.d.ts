// The licence list the build generates (the console's generator).
declare module 'virtual:third-party-licenses' {
  export interface LicensePackage {
    name: string;
    version: string;
    ecosystem: string;
    license: string;
    repository: string;
    notices: { name: string; text: string }[];
  }
  const packages: LicensePackage[];
  export default packages;
}
