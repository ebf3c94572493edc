import { createRoot } from 'react-dom/client';
import { ChatApp } from './App';
import './styles.css';

createRoot(document.getElementById('root')!).render(<ChatApp />);
